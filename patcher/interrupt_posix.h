// The POSIX half's wait for an interrupt, for the platform's own waits (the decoder's end, the
// folder's lock); interrupt_posix.cc.
#pragma once

namespace tarvelion::platform {

// Blocks until a signal (an interrupt, a child's end) arrives or `timeoutMs` milliseconds have
// passed (-1: no limit).
void waitForSignal(int timeoutMs);

}  // namespace tarvelion::platform
