// removeFileIfSame, the removal of a failed decode's output: it removes the very file whose
// identity was taken, and keeps one put in its place since (another run's image, a file the
// player moved there).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform.h"

namespace tarvelion {
namespace {

namespace fs = std::filesystem;

// `utf8` as the standard library takes a path on every platform.
fs::path native(const std::string& utf8) {
  return fs::path(reinterpret_cast<const char8_t*>(utf8.c_str()));
}

std::string contents(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RemoveFileIfSame : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string temp;
    Error err = platform::tempDirectory(&temp);
    ASSERT_FALSE(err) << err.text;
    err = platform::makePrivateDirectory(temp, &dir_);
    ASSERT_FALSE(err) << err.text;
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(native(dir_));
  }

  // A new file `name` in the test's folder, of random bytes; its path.
  std::string make(const std::string& name) {
    std::string bytes(4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    std::string path = platform::joinPath(dir_, name);
    Error err = platform::writeNewExecutable(path, bytes);
    EXPECT_FALSE(err) << path << ": " << err.text;
    return path;
  }

  std::string dir_;
  std::mt19937 random_{16};
};

TEST_F(RemoveFileIfSame, RemovesTheFileWhoseIdentityWasTaken) {
  std::string output = make("game_patched.iso");
  platform::FileId id;
  ASSERT_TRUE(platform::fileIdentity(output, &id));

  platform::removeFileIfSame(output, id);

  EXPECT_TRUE(platform::isAbsent(output));
}

TEST_F(RemoveFileIfSame, KeepsAFileRenamedOverIt) {
  std::string output = make("game_patched.iso");
  platform::FileId id;
  ASSERT_TRUE(platform::fileIdentity(output, &id));
  std::string other = make("other.iso");
  std::string kept = contents(other);
  fs::rename(native(other), native(output));
  platform::FileId now;
  ASSERT_TRUE(platform::fileIdentity(output, &now));
  ASSERT_NE(now, id) << "the file put in place must be another file";

  platform::removeFileIfSame(output, id);

  EXPECT_FALSE(platform::isAbsent(output));
  EXPECT_TRUE(contents(output) == kept) << "the file put in place is not as it was";
  // And it is that file's own identity that lets it go.
  platform::removeFileIfSame(output, now);
  EXPECT_TRUE(platform::isAbsent(output));
}

}  // namespace
}  // namespace tarvelion
