#pragma once
// Semaphore: a counting semaphore for tasks. acquire(n) waits until n permits are free and takes
// them; requests are served in order (FIFO), so a large request is not overtaken by small ones.
//
//   runtime::Semaphore gate(1);
//   auto permit = co_await gate.acquire();   // returned when permit goes, on every path
//
// Cancelling a waiting task takes it out of the queue; cancelling a task that holds a permit (or
// that was just handed one) returns it. The semaphore must outlive its permits and waiters.

#include "runtime/detail/task_root.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace tovana::runtime {

class Semaphore;

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  // Returns the permits early; the permit is then empty.
  void release();
  // Keeps the permits taken for good: they are not returned.
  void forget() {
    sem_ = nullptr;
    count_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  class [[nodiscard]] AcquireAwaiter {
   public:
    AcquireAwaiter(Semaphore* s, std::size_t n) : sem_(s) { waiter_.amount = n; }
    AcquireAwaiter(const AcquireAwaiter&) = delete;
    AcquireAwaiter& operator=(const AcquireAwaiter&) = delete;
    ~AcquireAwaiter() {
      if (enqueued_) sem_->cancel(&waiter_);
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      enqueued_ = sem_->enqueue(&waiter_);
      return enqueued_;
    }
    SemaphorePermit await_resume() noexcept {
      waiter_.state = detail::Waiter::State::kDone;
      return SemaphorePermit(sem_, waiter_.amount);
    }

   private:
    Semaphore* sem_;
    detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // `co_await sem.acquire(n)` yields a permit for n.
  AcquireAwaiter acquire(std::size_t n = 1) { return AcquireAwaiter(this, n); }
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // Adds permits for good (wakes the waiters they satisfy).
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  friend class SemaphorePermit;
  bool enqueue(detail::Waiter* w);  // false: taken at once
  void cancel(detail::Waiter* w);
  void give_back(std::size_t n);
  void admit_locked(detail::Wakeups& out);

  mutable std::mutex mutex_;
  std::size_t available_;
  detail::WaitList waiters_;
};

}  // namespace tovana::runtime
