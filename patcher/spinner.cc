#include "spinner.h"

#include <array>
#include <chrono>
#include <functional>
#include <string_view>

#include "console.h"

namespace tarvelion {
namespace {

const std::array<std::string_view, 10> frames = {
    "⠋正在打补丁中.",       "⠙正在打补丁中..",      "⠹正在打补丁中...",     "⠸正在打补丁中....",
    "⠼正在打补丁中.....",   "⠴正在打补丁中......",  "⠦正在打补丁中.......", "⠧正在打补丁中.......",
    "⠇正在打补丁中.......", "⠏正在打补丁中.......",
};

// Draws a frame every 100 ms until a value arrives on `stopAnimation`, which ends the wait for
// the next frame at once.
void runAnimation(Rendezvous<bool>& stopAnimation) {
  for (size_t i = 0;; i = (i + 1) % frames.size()) {
    if (stopAnimation.poll()) return;
    printFormatted("\r%s", frames[i]);
    // The pause between frames, cut short by a stop.
    if (stopAnimation.receiveWithin(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace

Spinner::Spinner() : task_(runAnimation, std::ref(stopAnimation_)) {}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
  if (!task_.joinable()) return;
  stopAnimation_.send(true);
  task_.join();
}

}  // namespace tarvelion
