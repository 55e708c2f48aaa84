/*
 * Implements Semaphore as an available_ count under mutex_ with a FIFO wait list. enqueue takes
 * permits at once only when nobody waits; otherwise admit_locked grants queued requests in order
 * when permits come back through give_back or cancel. Wakeups are fired after mutex_ is released.
 */
#include "runtime/semaphore.hpp"

#include "base/panic.hpp"

namespace tovana::runtime {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::exchange(o.sem_, nullptr);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Both fields are cleared, so a repeated release or the destructor returns nothing.
  if (sem_) std::exchange(sem_, nullptr)->give_back(std::exchange(count_, 0));
}

Semaphore::~Semaphore() { TOVANA_ASSERT(waiters_.empty()); }

bool Semaphore::enqueue(detail::Waiter* w) {
  std::lock_guard lock(mutex_);
  // Example: available_ 3, empty queue, request 2: taken, available_ 1. With anyone waiting, even
  // a request of 1 queues.
  if (waiters_.empty() && available_ >= w->amount) {
    available_ -= w->amount;
    w->state = detail::Waiter::State::kDone;
    return false;
  }
  waiters_.push_back(w);
  return true;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return SemaphorePermit(this, n);
}

void Semaphore::admit_locked(detail::Wakeups& out) {
  while (detail::Waiter* front = waiters_.front()) {
    // Strict order: a front request for 5 with 3 available holds back a request for 1 behind it.
    if (front->amount > available_) return;
    waiters_.pop_front();
    available_ -= front->amount;
    out.push_back(detail::grant(front));
  }
}

void Semaphore::give_back(std::size_t n) {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    admit_locked(wakeups);
  }
  detail::fire(wakeups);
}

void Semaphore::add_permits(std::size_t n) { give_back(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::cancel(detail::Waiter* w) {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (w->state == detail::Waiter::State::kWaiting) {
      waiters_.remove(w);
      admit_locked(wakeups);  // a large request leaving the front may let smaller ones in
    } else if (w->state == detail::Waiter::State::kGranted) {
      // A granted waiter already had its amount subtracted by admit_locked, so it is added back.
      available_ += w->amount;
      admit_locked(wakeups);
    }
    w->state = detail::Waiter::State::kDone;
  }
  detail::fire(wakeups);
}

}  // namespace tovana::runtime
