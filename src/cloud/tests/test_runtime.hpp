#pragma once
// Helpers for tests that run calls on the async runtime.

#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include <chrono>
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

using runtime::testing::eventually;

// Gives a waiting task time to move if it wrongly could.
inline void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace tovana::cloud::test
