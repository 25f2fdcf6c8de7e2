// The decoder's processor count and its number of decoding threads follow the affinity mask:
// the process pinned to one processor decodes on one thread, pinned to two or more on two. The
// mask is set as taskset does (sched_setaffinity) on Linux, and as a process started with an
// affinity has it (SetProcessAffinityMask) on Windows.
#include "decoding_threads.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// The process's affinity mask, set to `cpus` processors for the object's lifetime.
class Pinned {
 public:
  explicit Pinned(int cpus) {
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &before_, &system)) return;
    // Processors of the current mask first, then any other the system has.
    DWORD_PTR mask = 0;
    int n = 0;
    for (DWORD_PTR from : {before_, system}) {
      for (DWORD_PTR bit = 1; bit != 0 && n < cpus; bit <<= 1) {
        if ((from & bit) != 0 && (mask & bit) == 0) {
          mask |= bit;
          n += 1;
        }
      }
    }
    pinned_ = n == cpus && SetProcessAffinityMask(GetCurrentProcess(), mask);
  }
  ~Pinned() {
    if (pinned_) SetProcessAffinityMask(GetCurrentProcess(), before_);
  }
  bool pinned() const { return pinned_; }

 private:
  DWORD_PTR before_ = 0;
  bool pinned_ = false;
};
#else
// The affinity mask, set to `cpus` processors for the object's lifetime.
class Pinned {
 public:
  explicit Pinned(int cpus) {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    // Processors of the current mask first, then any other that is online.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    for (bool own : {true, false}) {
      for (int cpu = 0; cpu < configured && cpu < CPU_SETSIZE && CPU_COUNT(&mask) < cpus; ++cpu) {
        if ((CPU_ISSET(cpu, &before_) != 0) == own) CPU_SET(cpu, &mask);
      }
    }
    pinned_ = CPU_COUNT(&mask) == cpus && sched_setaffinity(0, sizeof mask, &mask) == 0;
  }
  ~Pinned() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};
#endif

struct Row {
  int cpus;
  int threads;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.cpus << " processors, " << row.threads << " threads";
}

class AffinityTest : public ::testing::TestWithParam<Row> {};

TEST_P(AffinityTest, DecodingThreadsFollowTheMask) {
  const Row row = GetParam();
  Pinned pinned(row.cpus);
  ASSERT_TRUE(pinned.pinned()) << "cannot set the affinity to " << row.cpus
                               << " processors on this machine";
  EXPECT_EQ(tarvelion_processors(), row.cpus);
  EXPECT_EQ(tarvelion_decoding_threads(nullptr), row.threads);
}

INSTANTIATE_TEST_SUITE_P(Pinned, AffinityTest, ::testing::Values(Row{1, 1}, Row{2, 2}, Row{3, 2}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::to_string(info.param.cpus) + "Cpus";
                         });

// TARVELION_DECODE_THREADS: one digit from 1 to 8 sets the number, whatever the mask; anything
// else leaves the rule.
TEST(DecodingThreadsTest, TheSettingIsOneDigitFromOneToEight) {
  Pinned pinned(1);
  ASSERT_TRUE(pinned.pinned());
  EXPECT_EQ(tarvelion_decoding_threads("1"), 1);
  EXPECT_EQ(tarvelion_decoding_threads("3"), 3);
  EXPECT_EQ(tarvelion_decoding_threads("8"), 8);
  for (const char* ignored : {"", "0", "9", "12", "2 ", "-1", "x"}) {
    EXPECT_EQ(tarvelion_decoding_threads(ignored), 1) << '"' << ignored << '"';
  }
}

}  // namespace
