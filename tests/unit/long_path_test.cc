// The \\?\ form of paths that the patcher's file calls and the decoder's wrapper use.
#include "long_path.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Freer {
  void operator()(wchar_t* p) const { free(p); }
};

std::wstring currentDirectory() {
  std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

// `pattern` with "<cwd>" replaced by the current directory and "<drive>" by its drive.
std::wstring expand(std::wstring pattern) {
  std::wstring cwd = currentDirectory();
  for (auto [key, value] : {std::pair<std::wstring, std::wstring>{L"<cwd>", cwd},
                            std::pair<std::wstring, std::wstring>{L"<drive>", cwd.substr(0, 2)}}) {
    for (size_t at; (at = pattern.find(key)) != std::wstring::npos;)
      pattern.replace(at, key.size(), value);
  }
  return pattern;
}

std::wstring repeated(const std::wstring& text, int times) {
  std::wstring result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(LongPath, IsAbsoluteAndExtended) {
  ASSERT_EQ(currentDirectory()[1], L':') << "the cases below need a current directory on a drive";
  const std::wstring folder = repeated(L"塔维里昂汉化补丁", 10);                        // 80 units
  const std::wstring deep = folder + L"\\" + folder + L"\\" + folder + L"\\" + folder;  // 323
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  const Case cases[] = {
      // drive paths
      {L"C:\\games\\game.iso", L"\\\\?\\C:\\games\\game.iso"},
      {L"c:\\游戏 目录\\塔维里昂 (中国).iso", L"\\\\?\\c:\\游戏 目录\\塔维里昂 (中国).iso"},
      {L"C:\\" + deep + L"\\game.iso", L"\\\\?\\C:\\" + deep + L"\\game.iso"},
      // forward slashes
      {L"C:/games/sub/game.iso", L"\\\\?\\C:\\games\\sub\\game.iso"},
      {L"C:\\games/sub\\game.iso", L"\\\\?\\C:\\games\\sub\\game.iso"},
      // . and .., which the \\?\ form would take literally
      {L"C:\\games\\.\\sub\\..\\game.iso", L"\\\\?\\C:\\games\\game.iso"},
      {L"C:\\games\\..\\..\\game.iso", L"\\\\?\\C:\\game.iso"},
      {L"C:\\games\\\\game.iso", L"\\\\?\\C:\\games\\game.iso"},
      // trailing dots and spaces, which the \\?\ form would keep
      {L"C:\\games\\game.iso. ", L"\\\\?\\C:\\games\\game.iso"},
      // network shares
      {L"\\\\server\\share\\games\\game.iso", L"\\\\?\\UNC\\server\\share\\games\\game.iso"},
      {L"//server/share/games/../game.iso", L"\\\\?\\UNC\\server\\share\\game.iso"},
      {L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
      // already extended: left as it is, even its ..
      {L"\\\\?\\C:\\games\\..\\game.iso", L"\\\\?\\C:\\games\\..\\game.iso"},
      {L"\\\\?\\UNC\\server\\share\\game.iso", L"\\\\?\\UNC\\server\\share\\game.iso"},
      // relative names, against the current directory
      {L"patch.tvl", L"\\\\?\\<cwd>\\patch.tvl"},
      {L"塔维里昂 (中国)_patched.iso", L"\\\\?\\<cwd>\\塔维里昂 (中国)_patched.iso"},
      {L".\\sub\\..\\game_patched.iso", L"\\\\?\\<cwd>\\game_patched.iso"},
      {L"\\games\\game.iso", L"\\\\?\\<drive>\\games\\game.iso"},
      // devices keep their own form
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {L"NUL", L"\\\\.\\NUL"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<wchar_t, Freer> full(tarvelion_long_path(c.path.c_str()));
    ASSERT_NE(full, nullptr) << "error " << GetLastError();
    EXPECT_EQ(std::wstring(full.get()), expand(c.expected));
  }
}

TEST(LongPath, AnEmptyPathIsAnError) {
  SetLastError(0);
  EXPECT_EQ(tarvelion_long_path(L""), nullptr);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
