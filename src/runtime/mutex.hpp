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

#include "runtime/detail/queued_awaiter.hpp"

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

 private:
  // The guard of the lock just handed over.
  MutexGuard held(std::size_t) { return MutexGuard(this); }

 public:
  using LockAwaiter = detail::QueuedAwaiter<AsyncMutex, MutexGuard, &AsyncMutex::held>;

  // `co_await m.lock()` yields the guard.
  LockAwaiter lock() { return LockAwaiter(this); }
  // The guard when the mutex is free right now, nothing otherwise.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;

 private:
  friend class MutexGuard;
  friend LockAwaiter;
  bool enqueue(detail::Waiter* w);  // false: taken at once
  void unlock();
  void cancel(detail::Waiter* w);

  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace tovana::runtime
