#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "interrupt.h"
#include "interrupt_posix.h"
#include "run_lock.h"

namespace tarvelion {

FolderLock lockFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  FolderLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    // Where the file system has no locks, the run goes on without.
    if (errno != EWOULDBLOCK || platform::interrupted()) return {};
    // flock cannot wait for a signal as well; the other run holds it for seconds.
    platform::waitForSignal(20);
  }
}

void FolderLock::unlock() {
  // Closing the descriptor lets go of the lock.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace tarvelion
