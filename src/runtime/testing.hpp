#pragma once
// Helpers for tests of code that runs on the runtime: waiting, with a bound, for what other
// threads or tasks bring about.

#include <chrono>
#include <functional>
#include <thread>

namespace tovana::runtime::testing {

// Polls `cond` until it holds or five seconds of real time have passed.
inline bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovana::runtime::testing
