#pragma once
// Internal: the awaiter of the primitives that keep a FIFO of waiters (AsyncMutex, Semaphore,
// AsyncRwLock), following the protocol in task_root.hpp. The primitive decides everything that
// differs between them:
//   bool enqueue(Waiter* w);   under its lock: admit w at once (state kDone, return false) or
//                              queue it (return true)
//   void cancel(Waiter* w);    under its lock: unlink a kWaiting w, or give back what a kGranted
//                              w was handed but never took
//   Result (Owner::*kTake)(std::size_t amount);
//                              the guard or permit for what was admitted
// and befriends this awaiter for them.

#include "runtime/detail/task_root.hpp"

#include <coroutine>
#include <cstddef>

namespace tovana::runtime::detail {

template <class Owner, class Result, Result (Owner::*kTake)(std::size_t)>
class [[nodiscard]] QueuedAwaiter {
 public:
  // `amount` is what the waiter asks of the primitive, where it needs one.
  explicit QueuedAwaiter(Owner* owner, std::size_t amount = 0) : owner_(owner) {
    waiter_.amount = amount;
  }
  QueuedAwaiter(const QueuedAwaiter&) = delete;
  QueuedAwaiter& operator=(const QueuedAwaiter&) = delete;
  ~QueuedAwaiter() {
    if (enqueued_) owner_->cancel(&waiter_);
  }

  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    waiter_.bind(h);
    enqueued_ = owner_->enqueue(&waiter_);
    return enqueued_;
  }
  Result await_resume() noexcept {
    waiter_.state = Waiter::State::kDone;
    return (owner_->*kTake)(waiter_.amount);
  }

 private:
  Owner* owner_;
  Waiter waiter_;
  bool enqueued_ = false;
};

}  // namespace tovana::runtime::detail
