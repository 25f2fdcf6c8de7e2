// The read-only files compiled into the program (see cmake/EmbedResources.cmake).
#pragma once

#include <span>
#include <string_view>

namespace tarvelion {

struct EmbeddedFile {
  std::string_view path;
  const char* begin;
  const char* end;
};

// Defined by the source file that the build generates for each program.
std::span<const EmbeddedFile> embeddedFiles();

// The content of the file stored under `path`, or empty when there is none.
std::string_view readResource(std::string_view path);

}  // namespace tarvelion
