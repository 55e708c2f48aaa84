#pragma once
// AsyncRwLock: a read-write lock for tasks. Any number of readers, or one writer, may hold it,
// across awaits if need be. Waiting suspends the task. Requests are served in the order they came:
// a waiting writer holds back readers that come after it, so writers are not starved; readers
// waiting together at the front of the queue are admitted together.
//
//   runtime::AsyncRwLock current_lock;
//   { auto r = co_await current_lock.read();  ... }
//   { auto w = co_await current_lock.write(); ... }
//
// Guards release on destruction; cancelling a waiting or holding task releases what it holds.
// The lock must outlive its guards and waiters.

#include "runtime/detail/queued_awaiter.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace tovana::runtime {

class AsyncRwLock;

class [[nodiscard]] ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }
  bool owns_lock() const { return lock_ != nullptr; }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
  AsyncRwLock* lock_ = nullptr;
};

class [[nodiscard]] WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }
  bool owns_lock() const { return lock_ != nullptr; }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
  AsyncRwLock* lock_ = nullptr;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

 private:
  // The guards of the lock just handed over.
  ReadGuard held_read(std::size_t) { return ReadGuard(this); }
  WriteGuard held_write(std::size_t) { return WriteGuard(this); }

 public:
  using ReadAwaiter = detail::QueuedAwaiter<AsyncRwLock, ReadGuard, &AsyncRwLock::held_read>;
  using WriteAwaiter = detail::QueuedAwaiter<AsyncRwLock, WriteGuard, &AsyncRwLock::held_write>;

  ReadAwaiter read() { return ReadAwaiter(this, 0); }
  WriteAwaiter write() { return WriteAwaiter(this, 1); }
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  friend ReadAwaiter;
  friend WriteAwaiter;

  bool enqueue(detail::Waiter* w);  // false: admitted at once
  void cancel(detail::Waiter* w);
  void release(bool write);
  // Under the lock: admits whoever may go now from the front of the queue.
  void admit_locked(detail::Wakeups& out);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;  // amount 1: wants to write
};

}  // namespace tovana::runtime
