// Waiting for something another thread or process does, bounded so a fault
// fails the test instead of hanging it. The one poll loop of the tests.
#pragma once

#include <chrono>
#include <thread>

#include "tests/support/sanitizers.h"

namespace testsupport {

// Polls pred until it holds or patience (times the sanitizers' slowdown)
// runs out; the last poll decides. The default is generous: a busy machine
// is slow.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration patience = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience * kSlowdown;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
