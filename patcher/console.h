// The patcher's console lines: a text, a labelled error, a template filled in. Plain writes
// and the final read are the platform's (platform.h).
#pragma once

#include <string_view>

#include "platform.h"

namespace tarvelion {

// Writes `text` and a line feed.
void printLine(std::string_view text);
// Writes `label`, a space, the error's text and a line feed.
void printLine(std::string_view label, const Error& error);
// Writes `tmpl` with its one placeholder ("%s" for a text, "%v" for an error) filled by `value`.
void printFormatted(std::string_view tmpl, std::string_view value);

}  // namespace tarvelion
