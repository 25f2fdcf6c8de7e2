// The one-line animation shown while the decoder works.
#pragma once

#include <thread>

#include "rendezvous.h"

namespace tarvelion {

// Draws a frame every 100 ms on a task of its own, from construction until stop() (or
// destruction); writes nothing after.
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
