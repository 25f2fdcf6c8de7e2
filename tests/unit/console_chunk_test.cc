// Console writes are cut only between characters.
#include "console_chunk.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvelion::platform {
namespace {

const std::wstring yoshi = L"\U00020BB7";  // 𠮷, outside the BMP: a surrogate pair

TEST(ConsoleChunk, NeverEndsBetweenTheHalvesOfAPair) {
  struct Case {
    std::wstring text;
    size_t limit;
    size_t length;
  };
  const std::wstring a8191(8191, L'a');
  const Case cases[] = {
      {a8191 + yoshi + L"b", 8192, 8191},            // the pair would straddle the cut
      {a8191 + L"a" + yoshi, 8192, 8192},            // the cut falls before the pair
      {a8191.substr(1) + yoshi + L"b", 8192, 8192},  // the pair ends at the cut
      {yoshi + yoshi + yoshi, 5, 4},
      {yoshi + L"a", 1, 2},  // a pair goes whole even past a limit of 1
      {L"ab", 1, 1},
      {L"短消息", 8192, 3},
      {L"", 8192, 0},
      {std::wstring(1, wchar_t(0xD842)) + L"ab", 1, 1},  // a lone high half is cut as it stands
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleChunkLength(c.text, c.limit), c.length) << c.text.size() << " " << c.limit;
  }
}

TEST(ConsoleChunk, AMessageWithManyPairsComesOutWhole) {
  // A long message of the kind a Chinese file name outside the BMP makes, cut as the console
  // writer cuts it: every chunk ends on a whole character and together they give the text.
  std::wstring text = L"发现目标文件: 塔";
  while (text.size() < 3 * 8192) text += yoshi;
  ASSERT_TRUE(text[8191] >= 0xD800 && text[8191] <= 0xDBFF) << "a pair must straddle unit 8192";
  std::wstring joined;
  for (std::wstring_view rest = text; !rest.empty();) {
    size_t n = consoleChunkLength(rest, 8192);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 8192u);
    wchar_t last = rest[n - 1];
    EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "chunk ends at unit " << joined.size() + n;
    joined += rest.substr(0, n);
    rest.remove_prefix(n);
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace tarvelion::platform
