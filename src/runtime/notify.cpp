/*
 * Generation counting lets a Notified see a notify_all() that came between notified() and its
 * await. notified() records the current generation, enqueue compares against it, and notify_all()
 * bumps it while granting every listed waiter.
 */
#include "runtime/notify.hpp"

#include "base/panic.hpp"

namespace tovana::runtime {

Notify::~Notify() { TOVANA_ASSERT(waiters_.empty()); }

Notify::Notified::~Notified() {
  if (enqueued_) notify_->cancel(&waiter_);
}

Notify::Notified Notify::notified() {
  std::lock_guard lock(mutex_);
  return Notified(this, generation_);
}

void Notify::notify_all() {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    while (detail::Waiter* w = waiters_.pop_front()) wakeups.push_back(detail::grant(w));
  }
  detail::fire(wakeups);
}

bool Notify::enqueue(detail::Waiter* w, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    w->state = detail::Waiter::State::kDone;
    return false;
  }
  waiters_.push_back(w);
  return true;
}

void Notify::cancel(detail::Waiter* w) {
  std::lock_guard lock(mutex_);
  // A waiter already granted by notify_all() is off the list, so only one still waiting is
  // removed.
  if (w->state == detail::Waiter::State::kWaiting) waiters_.remove(w);
  w->state = detail::Waiter::State::kDone;
}

}  // namespace tovana::runtime
