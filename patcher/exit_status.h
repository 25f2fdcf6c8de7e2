// What the end of the decoder's process means for the run, in the words its failure line
// shows: the same on every platform. The platform halves (platform_posix.cc,
// platform_win32.cc) read how the process ended; these name it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform.h"

namespace tarvelion {

// A process that ended as an interrupt arrived was cut short, whatever its status.
Error interruptedEnd();

// A process that exited with `status`: no error for 0, otherwise "exit status <status>".
Error exitStatusEnd(std::int64_t status);

// A process ended by the signal the system describes as `description` ("Bus error"):
// "signal: bus error".
Error signalEnd(std::string_view description);

}  // namespace tarvelion
