// The one-line animation shown while the decoder works.
#pragma once

#include <array>
#include <string_view>
#include <thread>

#include "rendezvous.h"

namespace tarvelion {

extern const std::array<std::string_view, 10> frames;

// Draws a frame every 100 ms until a value arrives on `stopAnimation`, which ends the wait for
// the next frame at once; writes nothing after.
void runAnimation(Rendezvous<bool>& stopAnimation);

// runAnimation on a task of its own, from construction until stop() (or destruction).
class Spinner {
 public:
  Spinner();
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Hands the stop over and waits for the task to end; nothing is drawn after this returns.
  void stop();

 private:
  Rendezvous<bool> stopAnimation_;
  std::thread task_;
};

}  // namespace tarvelion
