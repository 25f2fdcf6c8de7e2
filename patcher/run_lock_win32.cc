#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "interrupt_win32.h"
#include "platform.h"
#include "run_lock.h"

namespace tarvelion {

FolderLock lockFolder(const std::string& dir) {
  // The folder's identity names the lock; a folder that cannot be opened goes without.
  platform::FileId id;
  if (!platform::fileIdentity(dir, &id)) return {};
  char name[64];
  int length = std::snprintf(name, sizeof name, "Local\\tarvelion-folder-%016llx-%016llx",
                             static_cast<unsigned long long>(id.volume),
                             static_cast<unsigned long long>(id.index));
  std::wstring wideName(name, name + length);  // ASCII only
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wideName.c_str());
  if (mutex == nullptr) return {};
  HANDLE waits[2] = {mutex, platform::interruptEvent()};
  DWORD woken = WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  // An abandoned mutex is ours all the same: the run that held it has ended.
  if (woken == WAIT_OBJECT_0 || woken == WAIT_ABANDONED_0) {
    return FolderLock(reinterpret_cast<std::intptr_t>(mutex));
  }
  CloseHandle(mutex);
  return {};
}

void FolderLock::unlock() {
  if (handle_ == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace tarvelion
