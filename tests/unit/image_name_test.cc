#include "image_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "expected_skip.h"
#include "resource_store.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#endif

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

// A field of tests/image_names.tsv as bytes: UTF-8, with \t, \n, \\ and \xNN.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 >= field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    if (c == 't') {
      out += '\t';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < field.size()) {
      out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The table of names and sizes the page's test reads too (tests/image_names.tsv, compiled in):
// whether each is the image.
TEST(IsTargetImage, FollowsTheSharedTable) {
  const std::string_view table = readResource("resources/image_names.tsv");
  ASSERT_FALSE(table.empty()) << "resources/image_names.tsv is not in the program";
  int cases = 0;
  int line = 0;
  for (std::size_t at = 0; at < table.size();) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view text = table.substr(at, end - at);
    at = end + 1;
    ++line;
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const std::size_t tab = text.find('\t', from);
      fields.push_back(text.substr(from, tab == std::string_view::npos ? tab : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << "image_names.tsv:" << line << ": " << text;
    const std::string name = unescape(fields[0]);
    const std::uint64_t size = std::stoull(std::string(fields[1]));
    EXPECT_EQ(isTargetImage(name, size), fields[2] == "1")
        << "image_names.tsv:" << line << ": " << name << ", " << size << " bytes (" << fields[3]
        << ")";
    ++cases;
  }
  EXPECT_GE(cases, 10);
}

// Runs each case in a fresh working directory holding the given entries.
class UniqueFileName : public ::testing::Test {
 protected:
  // The old working directory is saved first because TearDown has to return to it.
  void SetUp() override {
    old_ = fs::current_path();
    std::random_device random;
    // create_directory returns false when the name already exists, so another number is drawn
    // until the directory is one this test made.
    do {
      dir_ = fs::temp_directory_path() / ("unique-name-" + std::to_string(random()));
    } while (!fs::create_directory(dir_));
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, since Windows refuses to remove a process's current
    // directory.
    fs::current_path(old_);
    std::error_code ignored;
    // A test may have taken all rights from a subdirectory. The loop body runs before the iterator
    // steps into the entry, so the owner's rights are back by the time it is opened.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  // Names are UTF-8, as the program holds them; std::filesystem would take plain strings in the
  // ANSI code page on Windows.
  static fs::path path(const std::string& name) {
    // A char8_t string makes the path constructor decode the bytes as UTF-8 on every platform.
    return fs::path(std::u8string(name.begin(), name.end()));
  }
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  static void touch(const std::string& name) { std::ofstream(path(name)) << "x"; }

  fs::path old_;
  fs::path dir_;
};

// The suffix goes before the last extension, and "_1" is added only if the first name is taken.
// There is no further numbering: with both names present the result is still "game_patched_1.iso".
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
    // Without this, a "game_patched.iso" left by one row would turn the fourth row's result into
    // "game_patched_1.iso".
    for (const char* name : c.present) fs::remove(path(name));
  }
}

// The link's target doesn't exist, so a check that followed links would call the name free.
TEST_F(UniqueFileName, ALinkCountsAsTakenEvenWhenItLeadsNowhere) {
  std::error_code err;
  fs::create_symlink("missing-target", "game_patched.iso", err);
  if (err) TARVELION_SKIP("no symbolic links here: " + err.message());
  EXPECT_EQ(getUniqueFileName("game.iso"), "game_patched_1.iso");
}

#ifndef _WIN32
// `check` run in a child process with the rights of user nobody, which file modes bind as they
// do not bind root; true when it held there.
bool holdsAsNobody(const std::function<bool()>& check) {
  pid_t child = ::fork();
  if (child == 0) {
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a death by signal, a failed change of user (2) and a false check (1) all give
  // false.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
#endif

TEST_F(UniqueFileName, AStatusQueryThatFailsYieldsTheFirstName) {
  struct Case {
    const char* why;
    // Makes the case's entries; the reason it cannot be made here, or "".
    std::function<std::string()> setup;
    const char* original;
    const char* result;
  };
  // The first name is one byte too long for the file system.
  const std::string stem(255 - std::string("_patched.iso").size() + 1, 'g');
  const std::string tooLong = stem + ".iso";
  const std::string tooLongResult = stem + "_patched.iso";
  const Case cases[] = {
      {"name too long", [] { return std::string(); }, tooLong.c_str(), tooLongResult.c_str()},
      {"a file on the way", [] { touch("file"); return std::string(); }, "file/game.iso",
       "file/game_patched.iso"},
      {"a loop of links on the way",
       [] {
         std::error_code err;
         fs::create_symlink("loop", "loop", err);
         return err ? "no symbolic links here: " + err.message() : std::string();
       },
       "loop/game.iso", "loop/game_patched.iso"},
      // "sub/game_patched.iso" exists, but nobody may look inside "sub".
      {"a directory nobody may search",
       [] {
#ifdef _WIN32
         return std::string(
             "Windows access is ruled by ACLs; std::filesystem permissions only toggle the "
             "read-only attribute, which does not hide a directory's entries");
#else
         fs::create_directory("sub");
         touch("sub/game_patched.iso");
         fs::permissions("sub", fs::perms::none);
         return std::string();
#endif
       },
       "sub/game.iso", "sub/game_patched.iso"},
  };
  std::string notMade;
  for (const Case& c : cases) {
    std::string cannot = c.setup();
    if (!cannot.empty()) {
      // A row that can't be set up is noted, and the remaining rows still run.
      notMade += std::string(notMade.empty() ? "" : "; ") + c.why + ": " + cannot;
      continue;
    }
    const std::string original = c.original, result = c.result;
#ifndef _WIN32
    // Root may look anywhere: the query is made with nobody's rights.
    if (::geteuid() == 0) {
      // The expectation stays in the parent, because a failure recorded in the child would be lost
      // with it; only the exit status comes back.
      EXPECT_TRUE(holdsAsNobody([&] { return getUniqueFileName(original) == result; }))
          << c.why << ": " << original << " should give " << result;
      continue;
    }
#endif
    EXPECT_EQ(getUniqueFileName(original), result) << c.why;
  }
  // Skipping waits until here so that every row that could be made has been checked.
  if (!notMade.empty()) TARVELION_SKIP("some failures cannot be made here: " + notMade);
}

}  // namespace
}  // namespace tarvelion
