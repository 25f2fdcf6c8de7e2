/*
 * Assembles each console line whole in memory before handing it to platform::writeOut in one call.
 */
#include "console.h"

#include <algorithm>
#include <string>

namespace tarvelion {

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::writeOut(line);
}

void printLine(std::string_view label, const Error& error) {
  std::string line(label);
  line += ' ';
  line += error.text;
  printLine(line);
}

void printFormatted(std::string_view tmpl, std::string_view value) {
  std::string text(tmpl);
  // npos is the largest size_t, so min yields whichever placeholder exists, or npos when neither
  // does.
  size_t at = std::min(text.find("%s"), text.find("%v"));
  if (at != std::string::npos) text.replace(at, 2, value);
  platform::writeOut(text);
}

}  // namespace tarvelion
