// Console output in the three forms the patcher uses, and the final read of one line.
#pragma once

#include <string_view>

#include "platform.h"

namespace tarvelion {

// Writes `text` unchanged.
void print(std::string_view text);
// Writes `text` and a line feed.
void printLine(std::string_view text);
// Writes `label`, a space, the error's text and a line feed.
void printLine(std::string_view label, const Error& error);
// Writes `tmpl` with its one placeholder ("%s" for a text, "%v" for an error) filled by `value`.
void printFormatted(std::string_view tmpl, std::string_view value);
// Discards what was typed ahead on a terminal or console, so a later wait for Enter waits.
void discardTypedInput();
// Reads standard input up to a line feed and discards it.
void waitForEnter();

}  // namespace tarvelion
