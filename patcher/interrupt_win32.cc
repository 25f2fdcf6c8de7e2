#include <windows.h>

#include <atomic>

#include "interrupt.h"
#include "interrupt_win32.h"

namespace tarvelion::platform {
namespace {

// Console-event state, global because the control handler gets no argument of ours. The
// handler, on a thread the system starts, writes caught and sets wakeEvent; the main flow
// writes atOnce and sets cleanedUp; both are made before the handler is installed.
std::atomic<bool> caught{false};
std::atomic<bool> atOnce{false};
HANDLE wakeEvent = nullptr;  // manual reset: every wait of the main flow sees it from then on
HANDLE cleanedUp = nullptr;  // the main flow has undone what it did

// Long enough for the decoder's end and the removals, short of the system's own 5 seconds.
constexpr DWORD cleanupLimitMs = 4500;

BOOL WINAPI onConsoleEvent(DWORD type) {
  caught = true;
  if (atOnce) ExitProcess(STATUS_CONTROL_C_EXIT);
  SetEvent(wakeEvent);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: hold it until the main flow is done.
    WaitForSingleObject(cleanedUp, cleanupLimitMs);
  }
  return TRUE;
}

}  // namespace

void watchInterrupts() {
  wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool interrupted() { return caught; }

void endAtOnceOnInterrupt() {
  atOnce = true;
  if (interrupted()) endByInterrupt();
}

void endByInterrupt() {
  if (cleanedUp != nullptr) SetEvent(cleanedUp);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

HANDLE interruptEvent() { return wakeEvent; }

}  // namespace tarvelion::platform
