#pragma once
// Small helpers for the runtime's tests.

#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tovana::runtime::testing {

inline RuntimeOptions options(std::size_t workers, std::shared_ptr<Clock> clock = nullptr) {
  RuntimeOptions o;
  o.worker_threads = workers;
  o.compute_threads = 2;
  o.max_blocking_threads = 4;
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

}  // namespace tovana::runtime::testing
