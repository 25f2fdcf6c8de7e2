// The Windows half's wait for an interrupt, for the platform's own waits (the decoder's end,
// the folder's lock); interrupt_win32.cc.
#pragma once

#include <windows.h>

namespace tarvelion::platform {

// The manual-reset event that an interrupt sets; null before watchInterrupts().
HANDLE interruptEvent();

}  // namespace tarvelion::platform
