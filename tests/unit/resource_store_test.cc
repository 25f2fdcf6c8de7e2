/*
 * Checks that readResource returns a stored resource byte for byte under its full path, and an
 * empty result for other names.
 */
#include "resource_store.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelion {
namespace {

TEST(ResourceStore, GivesTheEmbeddedBytesByPath) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length, so the bytes after the embedded \0 are compared
  // too.
  EXPECT_EQ(readResource("resources/sample.bin"), "Stored bytes\0\x1a\xff end\n"s);
  EXPECT_EQ(readResource("resources/empty.bin"), "");
}

TEST(ResourceStore, AMissingPathGivesNothing) {
  EXPECT_EQ(readResource("resources/xdelta.exe"), "");
  EXPECT_EQ(readResource("resources/sample"), "");
  EXPECT_EQ(readResource("sample.bin"), "");
}

}  // namespace
}  // namespace tarvelion
