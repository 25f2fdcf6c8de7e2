// The command line of a Windows child process, written so that the C runtime's argument parser
// (and CommandLineToArgvW) gives back exactly the arguments it was built from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvelion {

// `arg` as one command-line word: unchanged when that is unambiguous, otherwise in quotes, with
// quotes escaped and the backslashes before a quote (or before the closing quote) doubled.
std::string quoteArgument(std::string_view arg);

// The words of `args`, each quoted as needed, separated by single spaces.
std::string buildCommandLine(const std::vector<std::string>& args);

}  // namespace tarvelion
