#pragma once
// Notify: a wake-up that tasks wait for and notify_all() gives to everyone waiting. A wait is
// registered when it is made, before it is awaited, so a task can check its condition between
// the two without losing a wake-up that comes in between:
//
//   for (;;) {
//     auto woken = notify.notified();     // registered from here on
//     if (!is_current(p)) co_return;      // check
//     co_await woken;                     // a notify_all() since notified() completes it at once
//   }
//
// A Notified is awaited at most once; make a new one for every round. Dropping one (also by
// cancelling its task) leaves nothing behind. The Notify must outlive its Notified objects.

#include "runtime/detail/task_root.hpp"

#include <cstdint>
#include <mutex>

namespace tovana::runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  class [[nodiscard]] Notified {
   public:
    Notified(const Notified&) = delete;
    Notified& operator=(const Notified&) = delete;
    ~Notified();

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      enqueued_ = notify_->enqueue(&waiter_, generation_);
      return enqueued_;
    }
    void await_resume() noexcept { waiter_.state = detail::Waiter::State::kDone; }

   private:
    friend class Notify;
    Notified(Notify* n, std::uint64_t generation) : notify_(n), generation_(generation) {}
    Notify* notify_;
    std::uint64_t generation_;
    detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // A wait that every notify_all() from now on completes.
  Notified notified();
  // Wakes every task waiting on a Notified made before this call.
  void notify_all();

 private:
  bool enqueue(detail::Waiter* w, std::uint64_t generation);  // false: notified already
  void cancel(detail::Waiter* w);

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  detail::WaitList waiters_;
};

}  // namespace tovana::runtime
