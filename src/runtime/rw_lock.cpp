/*
 * Implements AsyncRwLock with a reader count and a writer flag guarded by mutex_, plus a FIFO wait
 * list. Awaiters call enqueue, which admits at once only when nobody waits and the counts allow
 * it. Otherwise admit_locked grants queued waiters later, called from release (guard unlock) and
 * from cancel. Wakeups are collected under mutex_ and fired only after it is dropped.
 */
#include "runtime/rw_lock.hpp"

#include "base/panic.hpp"

namespace tovana::runtime {

// Releases this guard's hold before taking o's, so assigning onto a live guard never leaks a
// reader count or the writer flag.
ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void ReadGuard::unlock() {
  // exchange clears lock_ first, so a second unlock or the destructor afterwards releases nothing.
  if (lock_) std::exchange(lock_, nullptr)->release(false);
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void WriteGuard::unlock() {
  if (lock_) std::exchange(lock_, nullptr)->release(true);
}

AsyncRwLock::~AsyncRwLock() { TOVANA_ASSERT(waiters_.empty()); }

bool AsyncRwLock::enqueue(detail::Waiter* w) {
  std::lock_guard lock(mutex_);
  bool write = w->amount == 1;
  // An empty queue is also required, so a newcomer never overtakes someone waiting: a reader
  // arriving while a writer waits behind readers is queued.
  if (waiters_.empty() && !writer_ && (!write || readers_ == 0)) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    w->state = detail::Waiter::State::kDone;
    // false tells await_suspend not to suspend; await_resume then builds the guard.
    return false;
  }
  waiters_.push_back(w);
  return true;
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::admit_locked(detail::Wakeups& out) {
  // Example: queue [reader, reader, writer] after a writer releases: both readers are admitted
  // (readers_ 2), then the writer stops the scan.
  while (detail::Waiter* front = waiters_.front()) {
    if (front->amount == 1) {
      if (writer_ || readers_ > 0) return;
      waiters_.pop_front();
      writer_ = true;
      out.push_back(detail::grant(front));
      return;
    }
    if (writer_) return;
    waiters_.pop_front();
    ++readers_;
    out.push_back(detail::grant(front));
  }
}

void AsyncRwLock::release(bool write) {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    admit_locked(wakeups);
  }
  detail::fire(wakeups);
}

void AsyncRwLock::cancel(detail::Waiter* w) {
  detail::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // kGranted: admitted but not yet resumed, so its grant is handed back as a release would.
    if (w->state == detail::Waiter::State::kWaiting) {
      waiters_.remove(w);
      // A writer leaving the front may let the readers behind it in.
      admit_locked(wakeups);
    } else if (w->state == detail::Waiter::State::kGranted) {
      if (w->amount == 1) {
        writer_ = false;
      } else {
        --readers_;
      }
      admit_locked(wakeups);
    }
    w->state = detail::Waiter::State::kDone;
  }
  detail::fire(wakeups);
}

}  // namespace tovana::runtime
