/*
 * Keeps a runtime's timers as a deadline-ordered multimap of waiters guarded by one mutex. A
 * SleepAwaiter adds its waiter under that lock, or does not suspend when the deadline has already
 * passed. fire_due grants every due waiter under the lock and wakes them only after releasing it.
 * The steady clock starts one thread at its first sleeper, which waits for the earliest deadline.
 * DrivenClock fires sleepers only from advance.
 */
#include "runtime/clock.hpp"

#include "runtime/internal.hpp"
#include "runtime/runtime.hpp"

#include <thread>

namespace tovana::runtime {

Clock::~Clock() = default;

std::size_t Clock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

void Clock::fire_due(TimePoint t) {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // begin() is always the earliest deadline, so the loop stops at the first one still in the
    // future.
    while (!sleepers_.empty() && sleepers_.begin()->first <= t) {
      wakeups.push_back(detail::grant(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
  }
  // As in the grant and fire protocol, the wakes go out only after mutex_ is released.
  detail::fire(wakeups);
}

namespace {

class SteadyClock final : public Clock {
 public:
  ~SteadyClock() override {
    {
      std::lock_guard lock(mutex_);
      // stop_ is set under the lock, so the loop sees it before it waits again; the notify then
      // ends any wait in progress.
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

 private:
  void on_sleeper_added(bool earliest) override {
    (void)earliest;
    // The thread starts at the first sleeper. The call runs with mutex_ held, so the new loop
    // blocks until enqueue releases it. earliest is not needed, since enqueue notifies changed_
    // after every add and the loop re-reads the earliest deadline.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    internal::set_thread_name("tovana-timer");
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (sleepers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      TimePoint next = sleepers_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        // An earlier sleeper added meanwhile notifies changed_, and a spurious wake only rechecks.
        changed_.wait_until(lock, next);
        continue;
      }
      // fire_due takes mutex_ itself.
      lock.unlock();
      fire_due(std::chrono::steady_clock::now());
      lock.lock();
    }
  }

  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

std::shared_ptr<Clock> make_steady_clock() { return std::make_shared<SteadyClock>(); }

DrivenClock::DrivenClock() : now_(TimePoint() + std::chrono::hours(24)) {}

TimePoint DrivenClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void DrivenClock::advance(Duration d) {
  TimePoint t;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    t = now_;
  }
  // For example, a sleeper due at now_ + 3s fires on advance(3s), since fire_due includes
  // deadlines equal to t.
  fire_due(t);
}

bool DrivenClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // changed_ is notified by every new sleeper; wait_for bounds the wait in real time.
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_.size() >= n; });
}

namespace detail {

Clock& clock_of(TaskRoot* root) { return root->runtime()->clock(); }

SleepAwaiter::~SleepAwaiter() {
  // A null clock_ means enqueue found the deadline passed and linked nothing.
  if (!clock_) return;
  std::lock_guard lock(clock_->mutex_);
  // A granted waiter was already erased by fire_due, so where_ must not be used then.
  if (waiter_.state == Waiter::State::kWaiting) clock_->sleepers_.erase(where_);
}

bool SleepAwaiter::enqueue(Clock& clock) {
  {
    std::lock_guard lock(clock.mutex_);
    // now_locked, since DrivenClock::now() would lock mutex_ again. Returning false resumes the
    // task at once.
    if (deadline_ <= clock.now_locked()) return false;
    clock_ = &clock;
    where_ = clock.sleepers_.emplace(deadline_, &waiter_);
    waiter_.state = Waiter::State::kWaiting;
    clock.on_sleeper_added(where_ == clock.sleepers_.begin());
  }
  // Wakes the steady loop and any wait_for_sleepers.
  clock.changed_.notify_all();
  return true;
}

}  // namespace detail

TimePoint now() {
  Runtime* rt = Runtime::current();
  if (!rt) base::panic("runtime::now called outside the async runtime");
  return rt->clock().now();
}

// A zero or negative d gives a deadline already reached, so the task does not suspend.
detail::SleepAwaiter sleep_for(Duration d) { return sleep_until(now() + d); }

}  // namespace tovana::runtime
