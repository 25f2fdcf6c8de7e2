#include "exit_status.h"

#include <string>

namespace tarvelion {

Error interruptedEnd() { return failure("interrupted"); }

Error exitStatusEnd(std::int64_t status) {
  if (status == 0) return {};
  return failure("exit status " + std::to_string(status));
}

Error signalEnd(std::string_view description) {
  // The system's words are ASCII (the program keeps the C locale); only a capital is changed.
  std::string text(description);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return failure("signal: " + text);
}

}  // namespace tarvelion
