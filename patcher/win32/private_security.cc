#include "private_security.h"

namespace tarvelion::platform {
namespace {

struct TokenCloser {
  HANDLE value;
  ~TokenCloser() { CloseHandle(value); }
};

// The TOKEN_USER of this process: the user's SID, not looked up from a user name.
DWORD currentUser(std::unique_ptr<unsigned char[]>* user) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  TokenCloser closer{token};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return GetLastError();
  *user = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token, TokenUser, user->get(), size, &size)) return GetLastError();
  return 0;
}

}  // namespace

DWORD makePrivateSecurity(PrivateSecurity* security) {
  std::unique_ptr<unsigned char[]> user;
  if (DWORD code = currentUser(&user)) return code;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

  // One entry; the ACL keeps its own copy of the SID.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  security->acl = std::make_unique<unsigned char[]>(aclSize);
  auto* acl = reinterpret_cast<ACL*>(security->acl.get());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return GetLastError();
  if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, sid)) {
    return GetLastError();
  }

  SECURITY_DESCRIPTOR* descriptor = &security->descriptor;
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return GetLastError();
  }
  if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) return GetLastError();
  // Protected: the entries of the folder above are not inherited.
  if (!SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return GetLastError();
  }
  security->attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  return 0;
}

}  // namespace tarvelion::platform
