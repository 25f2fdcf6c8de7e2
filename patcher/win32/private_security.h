// The access rules of the patcher's private staging folder on Windows, the counterpart of the
// POSIX half's mode 0700: a protected DACL, so that nothing is inherited from the folder it is
// made in (which may be C:\Windows\Temp or a folder shared by several users), holding one
// entry that gives full control to the user the process runs as, taken from the process token.
// The entry is inherited by what is created inside, so the staged decoder gets the same rule.
#pragma once

#include <windows.h>

#include <memory>

namespace tarvelion::platform {

// `attributes` points at `descriptor`, which points at `acl`: build it in place, don't move it.
struct PrivateSecurity {
  std::unique_ptr<unsigned char[]> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  PrivateSecurity() = default;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
};

// Fills `security` for the current process's user. 0, or the system's error code.
DWORD makePrivateSecurity(PrivateSecurity* security);

}  // namespace tarvelion::platform
