#pragma once
// Time as tasks see it. Every timer of a runtime runs on the runtime's Clock: the steady clock in
// the program, a DrivenClock in tests, which moves only when the test advances it, so a test of a
// retry pause or a polling deadline waits for no real time.
//
//   co_await runtime::sleep_for(std::chrono::seconds(3));
//   auto deadline = runtime::now() + std::chrono::minutes(5);
//   co_await runtime::sleep_until(deadline);
//
//   // in a test:
//   auto clock = std::make_shared<runtime::DrivenClock>();
//   runtime::Runtime rt({.clock = clock});
//   auto h = rt.spawn(retrying_call());
//   clock->wait_for_sleepers(1);            // the task is in its pause
//   clock->advance(std::chrono::seconds(3)); // the pause ends at once
//
// A cancelled sleep leaves nothing behind.

#include "runtime/detail/task_root.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace tovana::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
class SleepAwaiter;
}

class Clock {
 public:
  virtual ~Clock();
  virtual TimePoint now() const = 0;

  // The number of tasks sleeping on this clock.
  std::size_t sleepers() const;

 protected:
  Clock() = default;

  // now() for callers that hold the lock of the timer queue.
  virtual TimePoint now_locked() const { return now(); }
  // Resumes every sleeper whose deadline is at or before `t`.
  void fire_due(TimePoint t);
  // Called with the lock of the timer queue held, after a sleeper was added; `earliest` tells
  // whether its deadline is now the earliest one.
  virtual void on_sleeper_added(bool earliest) { (void)earliest; }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // notified whenever a sleeper is added
  std::multimap<TimePoint, detail::Waiter*> sleepers_;

 private:
  friend class detail::SleepAwaiter;
};

// The steady clock, with one thread of its own that resumes sleepers when they are due.
std::shared_ptr<Clock> make_steady_clock();

// A clock that stands still until advance() moves it. Its time starts at an arbitrary point.
class DrivenClock final : public Clock {
 public:
  DrivenClock();
  TimePoint now() const override;

  // Moves the clock forward and resumes every sleeper that is due by then.
  void advance(Duration d);

  // Blocks the calling thread (a test's) until at least `n` tasks sleep on this clock, or until
  // `real_timeout` of real time has passed; returns whether they did.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  TimePoint now_locked() const override { return now_; }

  TimePoint now_;  // guarded by mutex_
};

namespace detail {

Clock& clock_of(TaskRoot* root);

class SleepAwaiter {
 public:
  explicit SleepAwaiter(TimePoint deadline) : deadline_(deadline) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    waiter_.bind(h);
    return enqueue(clock_of(waiter_.root));
  }
  void await_resume() noexcept { waiter_.state = Waiter::State::kDone; }

 private:
  bool enqueue(Clock& clock);

  TimePoint deadline_;
  Waiter waiter_;
  Clock* clock_ = nullptr;
  std::multimap<TimePoint, Waiter*>::iterator where_;
};

}  // namespace detail

// The time of the current task's runtime (the calling thread's runtime); call it inside a task.
TimePoint now();

// Suspends the current task until the runtime's clock reaches `deadline`.
inline detail::SleepAwaiter sleep_until(TimePoint deadline) {
  return detail::SleepAwaiter(deadline);
}

// Suspends the current task for `d` on the runtime's clock.
detail::SleepAwaiter sleep_for(Duration d);

}  // namespace tovana::runtime
