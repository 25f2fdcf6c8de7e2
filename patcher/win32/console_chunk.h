// Cutting UTF-16 text for console writes of limited length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tarvelion::platform {

// How many units of `text` one write of at most `limit` units takes: as many as fit, but never
// the first half of a surrogate pair (a character outside the BMP, such as U+20BB7) without its
// second half, which the console would show as two replacement boxes. A pair that does not fit
// a `limit` of 1 goes whole. 0 only for an empty `text`.
inline std::size_t consoleChunkLength(std::wstring_view text, std::size_t limit) {
  auto high = [](wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto low = [](wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  std::size_t n = std::min(text.size(), std::max<std::size_t>(limit, 1));
  if (n < text.size() && high(text[n - 1]) && low(text[n])) n = n > 1 ? n - 1 : n + 1;
  return n;
}

}  // namespace tarvelion::platform
