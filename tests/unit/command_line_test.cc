// The command line of a child, read back by the system's parsers: CommandLineToArgvW in this
// process, and the C runtime of a real child started through platform::runProcess.
#include "command_line.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform.h"

namespace tarvelion {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> awkward = {
    "plain",
    "two  spaces",
    "",
    "tab\there",
    "say \"hi\"",
    "\"",
    "\"\"",
    "trailing\\",
    "trailing space\\",
    "two trailing\\\\",
    "back\\\"quote",
    "back\\\\\"quotes",
    "\\\\server\\share\\",
    "\\\\server\\share\\dir with space\\",
    "C:\\Program Files\\x\\",
    "塔维里昂 (中国).iso",
    "游戏 目录\\塔维里昂 (中国)_patched.iso",
    "$(x); rm -rf / `y` && z | w > v",
    "-leading dash",
    "--",
    "%PATH%",
    "^&|<>()!",
};

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteArgument("plain"), "plain");
  EXPECT_EQ(quoteArgument("a\\b\\"), "a\\b\\");
  EXPECT_EQ(quoteArgument(""), "\"\"");
  EXPECT_EQ(quoteArgument("a b\\"), "\"a b\\\\\"");
  EXPECT_EQ(quoteArgument("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(CommandLine, CommandLineToArgvWGivesBackEveryArgument) {
  std::vector<std::string> words{"C:\\dir with space\\program.exe"};
  words.insert(words.end(), awkward.begin(), awkward.end());
  std::wstring line = widen(buildCommandLine(words));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(words.size()));
  for (int i = 0; i < argc; ++i) EXPECT_EQ(argv[i], widen(words[i])) << words[i];
  LocalFree(argv);
}

// Each case on its own and all of them at once, passed to a child that records its arguments.
TEST(CommandLine, AChildGetsExactlyTheArgumentsGiven) {
  // The build gives the path with forward slashes; Windows takes either.
  std::string program = TARVELION_FAKE_DECODER;
  for (char& c : program) c = c == '/' ? '\\' : c;
  fs::path log = fs::temp_directory_path() /
                 ("tarvelion-command-line-" + std::to_string(GetCurrentProcessId()) + ".log");
  std::vector<std::vector<std::string>> runs;
  for (const std::string& arg : awkward) runs.push_back({arg});
  runs.push_back(awkward);
  for (const std::vector<std::string>& args : runs) {
    fs::remove(log);
    ASSERT_TRUE(SetEnvironmentVariableW(L"FAKE_DECODER_LOG", log.wstring().c_str()));
    Error err = platform::runProcess(program, args);
    SetEnvironmentVariableW(L"FAKE_DECODER_LOG", nullptr);
    ASSERT_FALSE(err) << err.text;

    std::ifstream in(log, std::ios::binary);
    std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    for (size_t at = 0, end; (end = record.find('\0', at)) != std::string::npos; at = end + 1) {
      fields.push_back(record.substr(at, end - at));
    }
    // The program, the arguments, then the working directory and the standard handles' kinds.
    ASSERT_EQ(fields.size(), args.size() + 3) << args.front();
    EXPECT_EQ(fields.front(), program);
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end() - 2), args);
  }
  fs::remove(log);
}

}  // namespace
}  // namespace tarvelion
