#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "interrupt.h"
#include "interrupt_posix.h"

namespace tarvelion::platform {
namespace {

// Signal-handler state, the program's only globals: a handler can reach nothing else.
// The handlers write caughtSignal (once, the first interrupting signal) and the self-pipe;
// watchInterrupts() and endAtOnceOnInterrupt() write the rest before or while the handlers
// are installed; the main flow reads. Lock-free atomics and write(), nothing else, in handlers.
std::atomic<int> caughtSignal{0};
std::atomic<bool> endAtOnce{false};
int wakePipe[2] = {-1, -1};  // a byte per signal, so that a wait that starts late still wakes
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

const int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void wake() {
  int saved = errno;
  if (wakePipe[1] >= 0) {
    ssize_t n = ::write(wakePipe[1], "", 1);
    (void)n;  // a full pipe wakes the wait just as well
  }
  errno = saved;
}

void onInterrupt(int sig) {
  int none = 0;
  caughtSignal.compare_exchange_strong(none, sig);
  if (endAtOnce) {
    // Blocked while this handler runs, so it ends the program as soon as the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  wake();
}

void onChild(int) { wake(); }

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int other : interruptSignals) sigaddset(&action.sa_mask, other);
  ::sigaction(sig, &action, nullptr);
}

// `fd` moved above the standard streams, which may have been closed when we were started.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

}  // namespace

void watchInterrupts() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakePipe[0] = aboveStandardStreams(ends[0]);
    wakePipe[1] = aboveStandardStreams(ends[1]);
  }
  for (int sig : interruptSignals) {
    // A signal ignored by whoever started us (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    install(sig, onInterrupt, SA_RESTART);
  }
  install(SIGCHLD, onChild, SA_RESTART | SA_NOCLDSTOP);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted() { return caughtSignal != 0; }

void endAtOnceOnInterrupt() {
  endAtOnce = true;
  if (interrupted()) endByInterrupt();
}

void endByInterrupt() {
  int sig = caughtSignal;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void waitForSignal(int timeoutMs) {
  if (wakePipe[0] < 0) {
    // No pipe to wake us: look again soon.
    timeoutMs = timeoutMs < 0 || timeoutMs > 20 ? 20 : timeoutMs;
  }
  pollfd fd{wakePipe[0], POLLIN, 0};
  ::poll(&fd, 1, timeoutMs);
  char drained[64];
  while (wakePipe[0] >= 0 && ::read(wakePipe[0], drained, sizeof drained) > 0) {
  }
}

}  // namespace tarvelion::platform
