// The window pipeline's order of outcomes, with work that fails where a test says and a chain
// that is late on purpose. The real decoder's rows (tests/integration/test_decoder_compat.py)
// reach these paths only when the machine's schedule happens to.
#include "window_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Failure {
  int kind;
  std::uint64_t window;
  int ret;
};

// Chains that fail where `failures` says; chain 0 sleeps before window `late_window`, so the
// chains after it get there first and the caller is already waiting.
struct Work {
  std::vector<Failure> failures;
  std::uint64_t late_window;
};

int chainStep(void* ctx, void*, int kind, std::uint64_t window, size_t*) {
  const Work* work = static_cast<const Work*>(ctx);
  if (kind == 0 && window == work->late_window) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (const Failure& f : work->failures) {
    if (f.kind == kind && f.window == window) return f.ret;
  }
  return 0;
}

int decode(void*, void*, std::uint64_t window, tvp_buffer* out) {
  out->bytes = static_cast<std::uint8_t*>(std::realloc(out->bytes, 8));
  out->cap = 8;
  out->len = static_cast<size_t>(window);
  return 0;
}

struct Outcome {
  std::uint64_t window;
  int ret;
  int stage;
};

// Hands over `windows` windows and takes outcomes, waiting for each, until the first failure.
// A wait that never ends fails the test (and ends the program, whose threads are stuck).
std::vector<Outcome> runPipeline(Work& work, std::uint64_t windows) {
  tvp_work callbacks{};
  callbacks.ctx = &work;
  callbacks.kinds = 3;
  callbacks.chain_step = chainStep;
  callbacks.decode = decode;
  tvp_pipeline* p = tvp_start(&callbacks, 2, 1 << 20);
  EXPECT_NE(p, nullptr);
  for (std::uint64_t k = 0; k < windows; ++k) tvp_hand_over(p, 1);
  tvp_end_input(p);

  std::promise<std::vector<Outcome>> done;
  std::future<std::vector<Outcome>> result = done.get_future();
  std::thread caller([&] {
    std::vector<Outcome> outcomes;
    tvp_result r;
    while (tvp_next(p, 1, &r) == TVP_READY) {
      outcomes.push_back({r.window, r.ret, r.stage});
      if (r.ret != 0) break;
      tvp_release(p, r.out);
    }
    done.set_value(outcomes);
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the caller still waits for an outcome after 20 s";
    std::_Exit(1);
  }
  caller.join();
  tvp_stop(p);
  return result.get();
}

struct Case {
  const char* what;
  std::vector<Failure> failures;
  std::uint64_t late_window;
  Outcome first_failure;
};

// A case's name, in the test's name and in what a failure prints, says what it is about.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class WindowPipelineOutcomes : public testing::TestWithParam<Case> {};

// Windows before the first failure come out whole and in order; the failure is the earliest
// window's, and within a window the earliest kind's (xdelta3 undoes data, instructions,
// addresses in that order), however late the chains of the kinds before it are.
TEST_P(WindowPipelineOutcomes, FirstFailureInWindowAndKindOrder) {
  Work work{GetParam().failures, GetParam().late_window};
  std::vector<Outcome> outcomes = runPipeline(work, 6);
  const Outcome& want = GetParam().first_failure;
  ASSERT_EQ(outcomes.size(), want.window + 1);
  for (std::uint64_t k = 0; k < want.window; ++k) {
    EXPECT_EQ(outcomes[k].window, k);
    EXPECT_EQ(outcomes[k].ret, 0);
  }
  EXPECT_EQ(outcomes.back().window, want.window);
  EXPECT_EQ(outcomes.back().ret, want.ret);
  EXPECT_EQ(outcomes.back().stage, want.stage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPipelineOutcomes,
    testing::Values(Case{"later_kind_fails_while_first_chain_is_late", {{2, 3, 7}}, 3, {3, 7, 2}},
                    Case{"two_kinds_fail_on_one_window", {{1, 2, 5}, {0, 2, 4}}, 2, {2, 4, 0}},
                    Case{"an_earlier_windows_later_kind", {{2, 1, 9}, {0, 2, 4}}, 1, {1, 9, 2}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
