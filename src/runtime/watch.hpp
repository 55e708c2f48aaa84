#pragma once
// A watch channel: one current value that senders replace and receivers watch for changes.
// Receivers see the newest value, not every value. The channel closes when the last sender is
// gone; receivers then learn it from changed().
//
//   auto [tx, rx] = runtime::watch::channel<std::uint64_t>(0);
//   tx.send(1);
//   auto sub = tx.subscribe();              // the value current now counts as seen
//   for (;;) {                              // no co_await in a loop condition (task.hpp)
//     bool changed = co_await sub.changed();
//     if (!changed) break;                  // every sender is gone
//     use(sub.value());
//   }
//
// Senders and receivers are cheap handles that may be copied; each receiver copy keeps its own
// record of what it has seen. All of them may be used from any task or thread.

#include "runtime/detail/task_root.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tovana::runtime::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiters;

  void close_one_sender() {
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      if (--senders > 0) return;
      while (auto* w = waiters.pop_front()) wakeups.push_back(runtime::detail::grant(w));
    }
    runtime::detail::fire(wakeups);
  }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : state_(o.state_), seen_(o.seen_) { add(); }
  Receiver& operator=(const Receiver& o) {
    Receiver copy(o);
    std::swap(state_, copy.state_);
    std::swap(seen_, copy.seen_);
    return *this;
  }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  class [[nodiscard]] ChangedAwaiter {
   public:
    explicit ChangedAwaiter(Receiver* r) : receiver_(r) {}
    ChangedAwaiter(const ChangedAwaiter&) = delete;
    ChangedAwaiter& operator=(const ChangedAwaiter&) = delete;
    ~ChangedAwaiter() {
      if (!enqueued_) return;
      auto& st = *receiver_->state_;
      std::lock_guard lock(st.mutex);
      if (waiter_.state == runtime::detail::Waiter::State::kWaiting) st.waiters.remove(&waiter_);
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      auto& st = *receiver_->state_;
      std::lock_guard lock(st.mutex);
      if (st.version != receiver_->seen_ || st.senders == 0) return false;
      st.waiters.push_back(&waiter_);
      enqueued_ = true;
      return true;
    }
    // True when a value newer than the last one seen was sent (it now counts as seen); false
    // when the channel closed without one.
    bool await_resume() {
      waiter_.state = runtime::detail::Waiter::State::kDone;
      auto& st = *receiver_->state_;
      std::lock_guard lock(st.mutex);
      if (st.version == receiver_->seen_) return false;
      receiver_->seen_ = st.version;
      return true;
    }

   private:
    Receiver* receiver_;
    runtime::detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // `co_await rx.changed()`: waits for a value newer than the last one seen.
  ChangedAwaiter changed() { return ChangedAwaiter(this); }

  // A copy of the current value; does not count it as seen.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, which now counts as seen.
  T value_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen)
      : state_(std::move(st)), seen_(seen) {
    add();
  }
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender& operator=(const Sender& o) {
    Sender copy(o);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->close_one_sender();
  }

  // Replaces the value and wakes every receiver that waits for a change. The value is stored
  // even when nobody receives.
  void send(T value) {
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      while (auto* w = state_->waiters.pop_front()) wakeups.push_back(runtime::detail::grant(w));
    }
    runtime::detail::fire(wakeups);
  }

  // A new receiver for which the current value counts as seen.
  Receiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return Receiver<T>(state_, version);
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::State<T>> state_;
};

// A channel whose current value is `initial`; the receiver has seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Sender<T> tx(st);
  Receiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tovana::runtime::watch
