#include "image_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvelion {
namespace {

namespace fs = std::filesystem;

TEST(FileExt, TakesTheTextFromTheLastDot) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"game.iso", ".iso"},
      {"a.b.iso", ".iso"},
      {".iso", ".iso"},
      {"GAME.ISO", ".ISO"},
      {"game.iso.bak", ".bak"},
      {"backup.game.iso", ".iso"},
      {"game", ""},
      {"game.", "."},
      {"", ""},
      {"dir.d/game", ""},
      {"dir.d\\game", ""},
      {"dir/game.iso", ".iso"},
      {"游戏 (中国).iso", ".iso"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileExt(c.name), c.ext) << c.name;
}

TEST(IsTargetImage, NeedsLowerCaseIsoAndTheExactSize) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool selected;
  };
  const Case cases[] = {
      {"game.iso", TargetSize, true},
      {"backup.game.iso", TargetSize, true},
      {".iso", TargetSize, true},
      {"GAME.ISO", TargetSize, false},
      {"game.Iso", TargetSize, false},
      {"game.iso.bak", TargetSize, false},
      {"game.iso", TargetSize - 1, false},
      {"game.iso", TargetSize + 1, false},
      // Only the low 32 bits agree: sizes must be compared as 64-bit values.
      {"game.iso", TargetSize + (std::uint64_t{1} << 32), false},
      {"game", TargetSize, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTargetImage(c.name, c.size), c.selected) << c.name;
  EXPECT_EQ(TargetSize, 0xBF310000u);
}

// Runs each case in a fresh working directory holding the given entries.
class UniqueFileName : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::random_device random;
    do {
      dir_ = fs::temp_directory_path() / ("unique-name-" + std::to_string(random()));
    } while (!fs::create_directory(dir_));
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  // Names are UTF-8, as the program holds them; std::filesystem would take plain strings in the
  // ANSI code page on Windows.
  static fs::path path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
  }
  static void touch(const std::string& name) { std::ofstream(path(name)) << "x"; }

  fs::path old_;
  fs::path dir_;
};

TEST_F(UniqueFileName, FollowsTheNamingRule) {
  struct Case {
    const char* original;
    std::vector<const char*> present;
    const char* result;
  };
  const Case cases[] = {
      {"game.iso", {}, "game_patched.iso"},
      {"game.iso", {"game_patched.iso"}, "game_patched_1.iso"},
      {"game.iso", {"game_patched.iso", "game_patched_1.iso"}, "game_patched_1.iso"},
      {"game.iso", {"game_patched_1.iso"}, "game_patched.iso"},
      {"a.b.iso", {}, "a.b_patched.iso"},
      {"a.b.iso", {"a.b_patched.iso"}, "a.b_patched_1.iso"},
      {".iso", {}, "_patched.iso"},
      {".iso", {"_patched.iso"}, "_patched_1.iso"},
      {"game", {}, "game_patched"},
      {"游戏 (中国).iso", {"游戏 (中国)_patched.iso"}, "游戏 (中国)_patched_1.iso"},
  };
  for (const Case& c : cases) {
    for (const char* name : c.present) touch(name);
    EXPECT_EQ(getUniqueFileName(c.original), c.result) << c.original;
    for (const char* name : c.present) fs::remove(path(name));
  }
}

TEST_F(UniqueFileName, ALinkCountsAsTakenEvenWhenItLeadsNowhere) {
  std::error_code err;
  fs::create_symlink("missing-target", "game_patched.iso", err);
  if (err) GTEST_SKIP() << "no symbolic links here: " << err.message();
  EXPECT_EQ(getUniqueFileName("game.iso"), "game_patched_1.iso");
}

TEST_F(UniqueFileName, AStatusQueryFailingForAnotherReasonYieldsTheFirstName) {
  // The first name is one byte too long for the file system.
  std::string stem(255 - std::string("_patched.iso").size() + 1, 'g');
  EXPECT_EQ(getUniqueFileName(stem + ".iso"), stem + "_patched.iso");
  // A directory on the way is a loop of links.
  std::error_code err;
  fs::create_symlink("loop", "loop", err);
  if (err) GTEST_SKIP() << "no symbolic links here: " << err.message();
  EXPECT_EQ(getUniqueFileName("loop/game.iso"), "loop/game_patched.iso");
}

TEST_F(UniqueFileName, AnUnreadableStatusStillYieldsTheFirstName) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows access is ruled by ACLs; std::filesystem permissions only toggle the "
                  "read-only attribute, which does not hide a directory's entries";
#endif
  // "sub/game_patched.iso" exists, but nobody may look inside "sub".
  fs::create_directory("sub");
  touch("sub/game_patched.iso");
  fs::permissions("sub", fs::perms::none);
  struct stat st {};
  if (::stat("sub/game_patched.iso", &st) == 0) {
    GTEST_SKIP() << "running with rights that ignore permissions (root)";
  }
  EXPECT_EQ(getUniqueFileName("sub/game.iso"), "sub/game_patched.iso");
}

}  // namespace
}  // namespace tarvelion
