// Which directory entry is the source image, and the name its patched copy gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelion {

// The exact size of the disc image the patch was made for.
inline constexpr std::uint64_t TargetSize = 3'207'659'520;

// The text from the name's last "." to its end, or "" when a "/" or "\" comes first or there
// is no dot.
std::string fileExt(std::string_view name);

// True for an entry named "*.iso" (lower case) whose own size is exactly TargetSize.
bool isTargetImage(std::string_view name, std::uint64_t size);

// "<base>_patched<ext>", or "<base>_patched_1<ext>" when the first name is taken in the
// working directory.
std::string getUniqueFileName(std::string_view originalName);

}  // namespace tarvelion
