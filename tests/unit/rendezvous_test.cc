#include "rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvelion {
namespace {

TEST(Rendezvous, PollGivesNothingWhenNobodySends) {
  Rendezvous<bool> point;
  EXPECT_FALSE(point.poll().has_value());
  EXPECT_FALSE(point.poll().has_value());
}

TEST(Rendezvous, SendReturnsOnlyOnceTheValueIsTaken) {
  Rendezvous<int> point;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    point.send(42);
    returned = true;
  });
  // Give a sender that wrongly returns at once every chance to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned);

  std::optional<int> value;
  while (!(value = point.poll())) std::this_thread::yield();
  sender.join();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(point.poll().has_value());
}

TEST(Rendezvous, EachSendIsTakenOnce) {
  Rendezvous<int> point;
  std::thread a([&] { point.send(1); });
  std::thread b([&] { point.send(2); });
  int sum = 0;
  for (int taken = 0; taken < 2;) {
    if (std::optional<int> v = point.poll()) {
      sum += *v;
      ++taken;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(sum, 3);
  EXPECT_FALSE(point.poll().has_value());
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
