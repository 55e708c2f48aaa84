#pragma once
// AsyncMutex: a mutex that may be held across awaits. Waiting suspends the task, never the
// thread; the lock is handed to waiters in the order they came (FIFO), so a busy mutex cannot
// starve anyone.
//
//   runtime::AsyncMutex save_lock;
//   Task<> save() {
//     auto guard = co_await save_lock.lock();   // released when guard goes, on every path
//     co_await runtime::blocking(...);
//   }
//
// Cancelling a task that waits for the lock takes it out of the queue; cancelling a task that
// holds the lock (or to which the lock was just handed) releases it. The mutex must outlive its
// guards and waiters.

#include "runtime/detail/task_root.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace tovana::runtime {

class AsyncMutex;

// Ownership of an AsyncMutex; movable, unlocks when destroyed.
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  // Unlocks early; the guard is then empty.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit MutexGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  class [[nodiscard]] LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex* m) : mutex_(m) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter();
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      enqueued_ = mutex_->enqueue(&waiter_);
      return enqueued_;
    }
    MutexGuard await_resume() noexcept {
      waiter_.state = detail::Waiter::State::kDone;
      return MutexGuard(mutex_);
    }

   private:
    AsyncMutex* mutex_;
    detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // `co_await m.lock()` yields the guard.
  LockAwaiter lock() { return LockAwaiter(this); }
  // The guard when the mutex is free right now, nothing otherwise.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  friend class MutexGuard;
  bool enqueue(detail::Waiter* w);  // false: taken at once
  void unlock();
  void cancel(detail::Waiter* w);

  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace tovana::runtime
