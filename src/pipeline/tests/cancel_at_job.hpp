#pragma once
// Cancels a task while one of its compute jobs waits in the pool's queue, then lets the job run:
// what a cancelled run, a dropped command call or quitting does to a job. A job that reads the
// cancelled task's frame then reads freed memory, which the AddressSanitizer build reports.

#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tovana::pipeline::testing {

namespace detail {

// A job that keeps the only compute thread until it is opened.
class Gate {
 public:
  explicit Gate(runtime::Runtime& rt) {
    rt.compute_pool().post([gate = open_->get_future().share(), holding = holding_] {
      *holding = true;
      gate.wait();
    });
  }
  // Once it holds, every job queued before it has run and woken its task.
  void wait_holding() {
    EXPECT_TRUE(runtime::testing::eventually([&] { return holding_->load(); }));
  }
  void open() { open_->set_value(); }

 private:
  std::shared_ptr<std::promise<void>> open_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
};

inline runtime::Task<> nothing() {
  co_return;
}

}  // namespace detail

// The `job`-th compute job of `task` (from 1) is queued when the task is cancelled. Up to that
// job the task must wait for nothing but its compute jobs (no file or network work), so that with
// one worker it has reached the job by the time a task started after it runs.
template <class T>
void cancel_at_compute_job(runtime::Task<T> task, int job) {
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  auto gate = std::make_unique<detail::Gate>(rt);
  gate->wait_holding();
  auto handle = rt.spawn(std::move(task));
  for (int reached = 1;; ++reached) {
    // The one worker runs what was started in order: this returns once the task is suspended.
    rt.block_on(detail::nothing());
    if (reached == job) break;
    auto next = std::make_unique<detail::Gate>(rt);
    gate->open();
    next->wait_holding();
    gate = std::move(next);
  }
  if (handle.is_finished()) {
    gate->open();
    FAIL() << "the task ended before its compute job " << job;
  }
  handle.cancel();
  (void)handle.wait();
  gate->open();
  // Destroying the runtime lets the pool finish the queued job.
}

}  // namespace tovana::pipeline::testing
