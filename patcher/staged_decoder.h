// The embedded xdelta3 decoder: written out for the run, run once, removed again.
#pragma once

#include <string>

#include "platform.h"

namespace tarvelion {

// The decoder written into a private directory of its own inside the temporary directory.
// Going out of scope removes the file and the directory.
class StagedDecoder {
 public:
  StagedDecoder() = default;
  StagedDecoder(std::string dir, std::string path, Error error = {});
  ~StagedDecoder();
  StagedDecoder(StagedDecoder&& other) noexcept;
  StagedDecoder& operator=(StagedDecoder&& other) noexcept;
  StagedDecoder(const StagedDecoder&) = delete;
  StagedDecoder& operator=(const StagedDecoder&) = delete;

  // Empty when nothing could be staged; error() then says why.
  const std::string& path() const { return path_; }
  const Error& error() const { return error_; }

 private:
  void release();

  std::string dir_;
  std::string path_;
  Error error_;
};

// Writes resources/xdelta.exe out as "xdelta_temp.exe" in a fresh private directory.
StagedDecoder extractXdelta();

// Decodes patch.tvl against `imagePath` into `newFileName` in the working directory with the
// staged decoder; a decoder that could not be staged fails with the staging's error.
// When it fails, an output file that this run created is removed again.
Error runXdelta(const StagedDecoder& xdelta, const std::string& imagePath,
                const std::string& newFileName);

}  // namespace tarvelion
