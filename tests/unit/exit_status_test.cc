// The failure line's words for the ways the decoder's process ends, alike on both platforms.
#include "exit_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvelion {
namespace {

TEST(ExitStatus, OnlyStatusZeroIsSuccess) {
  struct Case {
    std::int64_t status;
    std::string text;
  };
  // 0xC000013A: STATUS_CONTROL_C_EXIT as Windows reports it, unsigned, not as a negative int.
  for (const Case& c : {Case{1, "exit status 1"}, Case{2, "exit status 2"},
                        Case{255, "exit status 255"}, Case{0xC000013A, "exit status 3221225786"}}) {
    Error err = exitStatusEnd(c.status);
    EXPECT_TRUE(err.failed) << c.status;
    EXPECT_EQ(err.text, c.text);
  }
  EXPECT_FALSE(exitStatusEnd(0).failed);
}

TEST(ExitStatus, SignalIsNamedInLowerCaseFirst) {
  EXPECT_EQ(signalEnd("Bus error").text, "signal: bus error");
  EXPECT_EQ(signalEnd("Killed").text, "signal: killed");
  EXPECT_EQ(signalEnd("").text, "signal: ");
  EXPECT_TRUE(signalEnd("Killed").failed);
}

TEST(ExitStatus, InterruptedIsAFailure) {
  Error err = interruptedEnd();
  EXPECT_TRUE(err.failed);
  EXPECT_EQ(err.text, "interrupted");
}

}  // namespace
}  // namespace tarvelion
