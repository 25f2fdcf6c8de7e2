/*
 * Picks out the source image by extension and exact size, and names its copy around that
 * extension.
 */
#include "image_name.h"

#include "platform.h"

namespace tarvelion {

std::string fileExt(std::string_view name) {
  // Scans backwards, so "a.b.iso" gives ".iso".
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') return std::string(name.substr(i - 1));
    if (c == '/' || c == '\\') break;
  }
  return "";
}

bool isTargetImage(std::string_view name, std::uint64_t size) {
  return fileExt(name) == ".iso" && size == TargetSize;
}

std::string getUniqueFileName(std::string_view originalName) {
  std::string ext = fileExt(originalName);
  std::string base(originalName.substr(0, originalName.size() - ext.size()));
  std::string newName = base + "_patched" + ext;
  std::uint64_t size = 0;
  // An Error is true on failure: a name whose entry cannot be read counts as free.
  if (platform::entrySize(newName, &size)) return newName;
  return base + "_patched_1" + ext;
}

}  // namespace tarvelion
