/*
 * Implements AsyncMutex's lock handoff. A waiter either takes a free mutex at once in enqueue or
 * joins a FIFO list. unlock does not clear locked_ while anyone waits: it grants the lock straight
 * to the front waiter. All fields are guarded by the inner std::mutex, and each grant is fired
 * only after that mutex is released.
 */
#include "runtime/mutex.hpp"

#include "base/panic.hpp"

namespace tovana::runtime {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    // Any lock this guard already holds is released before it takes over the other's, so a guard
    // never holds two.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void MutexGuard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

AsyncMutex::~AsyncMutex() { TOVANA_ASSERT(waiters_.empty()); }

AsyncMutex::LockAwaiter::~LockAwaiter() {
  if (enqueued_) mutex_->cancel(&waiter_);
}

bool AsyncMutex::enqueue(detail::Waiter* w) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    w->state = detail::Waiter::State::kDone;
    return false;
  }
  waiters_.push_back(w);
  return true;
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void AsyncMutex::unlock() {
  detail::Wakeup wakeup;
  {
    std::lock_guard lock(mutex_);
    if (detail::Waiter* next = waiters_.pop_front()) {
      wakeup = detail::grant(next);  // stays locked: ownership passes to the next waiter
    } else {
      locked_ = false;
    }
  }
  detail::fire(wakeup);
}

void AsyncMutex::cancel(detail::Waiter* w) {
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (w->state == detail::Waiter::State::kWaiting) {
      waiters_.remove(w);
    } else if (w->state == detail::Waiter::State::kGranted) {
      release = true;  // handed the lock, cancelled before it could take it
    }
    w->state = detail::Waiter::State::kDone;
  }
  // unlock runs outside the inner lock because it takes that lock itself; the unused grant then
  // passes to the next waiter or frees the mutex.
  if (release) unlock();
}

}  // namespace tovana::runtime
