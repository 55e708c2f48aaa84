#pragma once
// Small helpers for the runtime's tests.

#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include <memory>

namespace tovana::runtime::testing {

inline RuntimeOptions options(std::size_t workers, std::shared_ptr<Clock> clock = nullptr) {
  RuntimeOptions o;
  o.worker_threads = workers;
  o.compute_threads = 2;
  o.max_blocking_threads = 4;
  o.clock = std::move(clock);
  return o;
}

}  // namespace tovana::runtime::testing
