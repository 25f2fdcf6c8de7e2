// The exclusive lock of a working folder, keyed by the folder's identity rather than its
// spelling, so that two runs in one folder choose their output names one after the other.
// One file per platform: run_lock_posix.cc (flock on the folder), run_lock_win32.cc (a named
// mutex from the folder's volume serial number and file index).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarvelion {

class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  ~FolderLock() { unlock(); }
  FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept {
    if (this != &other) {
      unlock();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Lets go of the lock (if held) before the end of the scope.
  void unlock();

 private:
  std::intptr_t handle_ = -1;  // the folder's descriptor, or the mutex's HANDLE
};

// Takes the lock of folder `dir`, waiting while another run holds it. The wait ends without
// the lock when an interrupt arrives; where no lock can be had at all (a file system without
// locks), the run goes on without one.
FolderLock lockFolder(const std::string& dir);

}  // namespace tarvelion
