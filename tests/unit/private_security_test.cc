// The access rules the staging folder is created with on Windows. Wine keeps no DACL on files
// (it reads back one made from the Unix mode bits), so the rules are checked as built here and,
// as far as Wine shows them, on the real folder in the integration suite.
#include "private_security.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvelion::platform {
namespace {

// The SID of the user this process runs as, found by name: another road than the token's.
std::unique_ptr<unsigned char[]> userSidByName() {
  wchar_t name[257];
  DWORD nameSize = 257;
  if (!GetUserNameW(name, &nameSize)) return nullptr;
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &use);
  auto sid = std::make_unique<unsigned char[]>(sidSize);
  std::wstring domain(domainSize, L'\0');
  if (!LookupAccountNameW(nullptr, name, sid.get(), &sidSize, domain.data(), &domainSize, &use)) {
    return nullptr;
  }
  return sid;
}

TEST(PrivateSecurity, OneFullControlEntryForTheUserAndNothingInherited) {
  PrivateSecurity security;
  ASSERT_EQ(makePrivateSecurity(&security), 0u);
  EXPECT_EQ(security.attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(security.attributes.lpSecurityDescriptor, &security.descriptor);
  EXPECT_FALSE(security.attributes.bInheritHandle);
  ASSERT_TRUE(IsValidSecurityDescriptor(&security.descriptor));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(&security.descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder above must not pass its entries on";

  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&security.descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everybody in";
  EXPECT_FALSE(defaulted);
  ASSERT_EQ(dacl->AceCount, 1);

  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // Passed on to the decoder file made inside; not itself inherited.
  EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  auto user = userSidByName();
  ASSERT_NE(user, nullptr) << "error " << GetLastError();
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), user.get()));
}

}  // namespace
}  // namespace tarvelion::platform
