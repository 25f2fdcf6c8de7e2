/*
 * Joins arguments into one command line, quoted so that the Microsoft C runtime's parsing splits
 * it back into them.
 */
#include "command_line.h"

namespace tarvelion {

std::string quoteArgument(std::string_view arg) {
  // An empty argument must be quoted too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string word = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stand for themselves unless a quote follows them.
    word.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    word += c;
  }
  word.append(2 * backslashes, '\\');
  word += '"';
  return word;
}

std::string buildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quoteArgument(arg);
  }
  return line;
}

}  // namespace tarvelion
