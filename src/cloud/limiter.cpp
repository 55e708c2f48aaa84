/*
 * Counts slots under one mutex and hands them out first come, first served. enqueue grants at once
 * only when nobody is queued and a slot is free, and queues the waiter otherwise. release, abandon
 * and both setters free a slot or change the limit, then call admit_locked, which grants queued
 * waiters from the front while slots remain. Each collects its wakeups under the lock and fires
 * them only after the lock is released.
 */
#include "cloud/limiter.hpp"

#include "base/panic.hpp"

#include <algorithm>

namespace tovana::cloud {

using runtime::detail::Waiter;

Permit& Permit::operator=(Permit&& other) noexcept {
  // Self-assignment must not release the slot this permit is about to keep.
  if (this != &other) {
    // Returns the slot this permit held, if any, before taking over the other's.
    release();
    limiter_ = std::move(other.limiter_);
  }
  return *this;
}

void Permit::release() {
  // limiter_ is cleared before the limiter is told, so a second release, or the destructor after
  // it, gives nothing back twice.
  if (limiter_) std::exchange(limiter_, nullptr)->release();
}

unsigned Limiter::State::limit() const {
  // For example, server 3 and setting 5 give 3; server none, or 7, gives the setting.
  unsigned l = server && *server < setting ? *server : setting;
  return std::max(l, 1u);
}

std::shared_ptr<Limiter> Limiter::create() {
  return std::shared_ptr<Limiter>(new Limiter());
}

// Waiters hold the limiter through their awaiter, so none can be left here.
Limiter::~Limiter() {
  TOVANA_ASSERT(waiters_.empty());
}

bool Limiter::enqueue(Waiter* w) {
  std::lock_guard lock(mutex_);
  // Only when nobody is queued, so a newcomer never passes a waiter. Returning false keeps the
  // coroutine running; await_resume then builds the Permit.
  if (waiters_.empty() && state_.in_use < state_.limit()) {
    ++state_.in_use;
    w->state = Waiter::State::kDone;
    return false;
  }
  waiters_.push_back(w);
  return true;
}

void Limiter::abandon(Waiter* w) {
  runtime::detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // kWaiting means still queued, so nothing was taken; kGranted means admit_locked already
    // counted a slot for it.
    if (w->state == Waiter::State::kWaiting) {
      waiters_.remove(w);
    } else if (w->state == Waiter::State::kGranted) {
      // Cancelled between the hand-off and its resumption: the slot goes to the next one.
      if (state_.in_use > 0) --state_.in_use;
      admit_locked(wakeups);
    }
    // await_resume sets kDone too, so the awaiter's destructor, which always calls abandon, takes
    // back nothing from a call that got its permit.
    w->state = Waiter::State::kDone;
  }
  runtime::detail::fire(wakeups);
}

void Limiter::admit_locked(runtime::detail::Wakeups& out) {
  while (!waiters_.empty() && state_.in_use < state_.limit()) {
    ++state_.in_use;
    out.push_back(runtime::detail::grant(waiters_.pop_front()));
  }
}

void Limiter::release() {
  runtime::detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (state_.in_use > 0) --state_.in_use;
    admit_locked(wakeups);
  }
  runtime::detail::fire(wakeups);
}

std::optional<Permit> Limiter::try_acquire() {
  // The check and the count happen together under the lock; the Permit is built after it is
  // dropped.
  if (!with_state()) return std::nullopt;
  return Permit(shared_from_this());
}

bool Limiter::with_state() {
  std::lock_guard lock(mutex_);
  // The same rule as enqueue: a free slot is refused while others wait for it.
  if (!waiters_.empty() || state_.in_use >= state_.limit()) return false;
  ++state_.in_use;
  return true;
}

unsigned Limiter::limit() const {
  std::lock_guard lock(mutex_);
  return state_.limit();
}

Limiter::State Limiter::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Limiter::set_setting(unsigned n) {
  runtime::detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // For example, 0 becomes 1 and 9 becomes 5. A lower value admits nobody; a higher one may
    // admit waiters at once.
    state_.setting = std::clamp(n, 1u, kMaxSetting);
    admit_locked(wakeups);
  }
  runtime::detail::fire(wakeups);
}

void Limiter::set_server(std::optional<unsigned> n) {
  runtime::detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // A stated 0 counts as no limit from the service, keeping State::server never 0.
    state_.server = n && *n > 0 ? n : std::nullopt;
    admit_locked(wakeups);
  }
  runtime::detail::fire(wakeups);
}

}  // namespace tovana::cloud
