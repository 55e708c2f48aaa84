#pragma once
// Helpers for tests that run calls on the async runtime.

#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tovana::cloud::test {

inline runtime::RuntimeOptions options(std::shared_ptr<runtime::Clock> clock = nullptr,
                                       std::size_t workers = 2) {
  runtime::RuntimeOptions o;
  o.worker_threads = workers;
  o.compute_threads = 1;
  o.max_blocking_threads = 8;
  o.clock = std::move(clock);
  return o;
}

// Polls `cond` until it holds or five seconds of real time have passed.
inline bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives a waiting task time to move if it wrongly could.
inline void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace tovana::cloud::test
