#include "rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tarvelion {
namespace {

// No test here waits for a time to pass: each waits for the event it needs, up to `bound`, so a
// hand-over that never happens fails its test instead of hanging the run.
constexpr std::chrono::seconds bound{10};
using Clock = std::chrono::steady_clock;

// `body` on a thread of its own, whose end can be awaited up to `bound`. A thread still blocked
// then is left running (detached); what it uses is shared with it, so it outlives the test.
class Task {
 public:
  explicit Task(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ = std::thread([body = std::move(body), done] {
      body();
      done->set_value();
    });
  }
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool ended() const { return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // True when the body has ended within `bound`.
  bool finish() {
    if (ended_.wait_for(bound) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

 private:
  std::future<void> ended_;
  std::thread thread_;
};

TEST(Rendezvous, PollGivesNothingWhenNobodySends) {
  Rendezvous<bool> point;
  EXPECT_FALSE(point.poll().has_value());
  EXPECT_FALSE(point.poll().has_value());
}

// Rounds enough that a fault showing only when one thread runs ahead of the other shows.
constexpr int rounds = 200;

TEST(Rendezvous, SendReturnsOnlyOnceTheValueIsTaken) {
  // Once send() has returned, the sender looks for its own value: had send() returned before
  // the value was taken, the value would still be there for it to find.
  for (int round = 0; round < rounds; ++round) {
    auto point = std::make_shared<Rendezvous<int>>();
    auto foundAgain = std::make_shared<std::atomic<bool>>(false);
    Task sender([point, foundAgain, round] {
      point->send(round);
      if (point->poll()) *foundAgain = true;
    });
    std::optional<int> value;
    const auto deadline = Clock::now() + bound;
    while (!(value = point->poll()) && !sender.ended() && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(sender.finish()) << "send() did not return after its value was taken, round "
                                 << round;
    ASSERT_FALSE(*foundAgain) << "send() returned before its value was taken, round " << round;
    ASSERT_EQ(value, round);
    EXPECT_FALSE(point->poll().has_value());
  }
}

TEST(Rendezvous, EachSendIsTakenOnce) {
  // Two senders at once: the second must wait for the slot, not overwrite the first's value.
  for (int round = 0; round < rounds; ++round) {
    auto point = std::make_shared<Rendezvous<int>>();
    // Both senders start together: each waits until the other is there too.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto sendOne = [point, arrived](int value) {
      return [point, arrived, value] {
        ++*arrived;
        while (*arrived < 2) std::this_thread::yield();
        point->send(value);
      };
    };
    Task a(sendOne(1));
    Task b(sendOne(2));
    std::vector<int> taken;
    const auto deadline = Clock::now() + bound;
    while (taken.size() < 2 && Clock::now() < deadline) {
      if (std::optional<int> v = point->poll()) {
        taken.push_back(*v);
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_EQ(taken.size(), 2u) << "a value sent was never taken, round " << round;
    ASSERT_TRUE(a.finish() && b.finish()) << "a send did not return, round " << round;
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken, (std::vector<int>{1, 2})) << "round " << round;
    EXPECT_FALSE(point->poll().has_value());
  }
}

TEST(Rendezvous, ReceiveWithinGivesNothingOnceItsTimeHasPassed) {
  Rendezvous<bool> point;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(point.receiveWithin(std::chrono::milliseconds(50)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Rendezvous, ReceiveWithinWakesAsSoonAsAValueIsSent) {
  Rendezvous<int> point;
  std::atomic<bool> returned{false};
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    point.send(7);
    returned = true;
  });
  // A receiver that waited out its time instead would take a minute here.
  std::optional<int> value = point.receiveWithin(std::chrono::minutes(1));
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(point.poll().has_value());
}

}  // namespace
}  // namespace tarvelion
