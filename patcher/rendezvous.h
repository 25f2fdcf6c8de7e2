// A hand-over point for one value with no buffer: send() returns only once the receiving side
// has taken the value, and the receiving side can look for a value without waiting, or wait
// for one a limited time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvelion {

template <typename T>
class Rendezvous {
 public:
  // Offers `value` and blocks until the receiver has taken it.
  void send(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const std::uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, [this, ticket] { return taken_ >= ticket; });
  }

  // Takes the value a sender is offering, or gives nothing at once when none is.
  std::optional<T> poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<T> value = std::exchange(slot_, std::nullopt);
    if (value.has_value()) {
      ++taken_;
      changed_.notify_all();
    }
    return value;
  }

  // Takes the value a sender offers within `timeout`, or gives nothing once it has passed.
  template <typename Rep, typename Period>
  std::optional<T> receiveWithin(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return slot_.has_value(); });
    std::optional<T> value = std::exchange(slot_, std::nullopt);
    if (value.has_value()) {
      ++taken_;
      changed_.notify_all();
    }
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::uint64_t offered_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace tarvelion
