// Skipping a test. With CI set in the environment, a test may only skip for a reason that
// README.md lists as expected on this platform (a line "- Linux skips: `<reason>`", the reason
// given as its beginning); for any other reason it fails, so that a skip cannot keep CI green.
// The tests find README.md through TARVELION_README (set by ctest).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvelion::testing {

#ifdef _WIN32
inline const char* const platformName = "Windows";
#else
inline const char* const platformName = "Linux";
#endif

inline bool skipIsExpected(const std::string& reason) {
  const char* readme = std::getenv("TARVELION_README");
  if (readme == nullptr) return false;
  std::ifstream in(readme);
  const std::string head = std::string("- ") + platformName + " skips: `";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0) continue;
    std::string listed = line.substr(head.size());
    listed.resize(listed.find('`') == std::string::npos ? listed.size() : listed.find('`'));
    if (!listed.empty() && reason.rfind(listed, 0) == 0) return true;
  }
  return false;
}

inline bool skipsAreChecked() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace tarvelion::testing

// Ends the running test as skipped for `reason` (a std::string), or as failed when CI is set and
// README.md does not list the reason for this platform.
#define TARVELION_SKIP(reason)                                                              \
  do {                                                                                      \
    const std::string tarvelionReason = (reason);                                           \
    if (::tarvelion::testing::skipsAreChecked() &&                                          \
        !::tarvelion::testing::skipIsExpected(tarvelionReason)) {                           \
      FAIL() << "UNEXPECTED SKIP on " << ::tarvelion::testing::platformName << ": "         \
             << tarvelionReason << " (README.md lists the skips expected on each platform)"; \
    }                                                                                       \
    GTEST_SKIP() << tarvelionReason;                                                        \
  } while (0)
