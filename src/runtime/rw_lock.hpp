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

#include "runtime/detail/task_root.hpp"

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

  template <class Guard, bool kWrite>
  class [[nodiscard]] Awaiter {
   public:
    explicit Awaiter(AsyncRwLock* l) : lock_(l) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (enqueued_) lock_->cancel(&waiter_);
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      waiter_.amount = kWrite ? 1 : 0;
      enqueued_ = lock_->enqueue(&waiter_);
      return enqueued_;
    }
    Guard await_resume() noexcept {
      waiter_.state = detail::Waiter::State::kDone;
      return Guard(lock_);
    }

   private:
    AsyncRwLock* lock_;
    detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  using ReadAwaiter = Awaiter<ReadGuard, false>;
  using WriteAwaiter = Awaiter<WriteGuard, true>;

  ReadAwaiter read() { return ReadAwaiter(this); }
  WriteAwaiter write() { return WriteAwaiter(this); }
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;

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
