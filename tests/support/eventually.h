// Waiting for something another thread or process does, bounded so a fault
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls pred until it holds or patience runs out; the last poll decides.
// The default is generous: a busy or sanitized machine is slow.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration patience = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testsupport
