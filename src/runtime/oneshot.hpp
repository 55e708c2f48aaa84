#pragma once
// A one-shot channel: one value from one sender to one receiver. The receiver learns when the
// sender went without sending.
//
//   auto [tx, rx] = runtime::oneshot::channel<Frame>();
//   pool.post([tx = std::move(tx)]() mutable { tx.send(build()); });
//   tl::expected<Frame, runtime::Error> frame = co_await rx;   // Error kClosed: nothing was sent
//
// Both ends are move-only. A receiver dropped before the value arrives makes send() return false
// and drops the value. A task cancelled while it awaits the receiver leaves nothing behind.

#include "runtime/detail/task_root.hpp"
#include "runtime/error.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovana::runtime::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  runtime::detail::Waiter* waiter = nullptr;

  void wake_locked(runtime::detail::Wakeup& out) {
    if (waiter) {
      out = runtime::detail::grant(waiter);
      waiter = nullptr;
    }
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Hands the value over; false (and the value dropped) when the receiver is gone. One value
  // per channel: the sender is spent afterwards.
  bool send(T value) {
    if (!state_) return false;
    runtime::detail::Wakeup wakeup;
    bool delivered;
    {
      std::lock_guard lock(state_->mutex);
      delivered = state_->receiver_alive;
      if (delivered) state_->value.emplace(std::move(value));
      state_->sender_alive = false;
      state_->wake_locked(wakeup);
    }
    state_.reset();
    runtime::detail::fire(wakeup);
    return delivered;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}

  void close() {
    if (!state_) return;
    runtime::detail::Wakeup wakeup;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->wake_locked(wakeup);
    }
    state_.reset();
    runtime::detail::fire(wakeup);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  class [[nodiscard]] Awaiter {
   public:
    explicit Awaiter(detail::State<T>* st) : state_(st) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (!enqueued_) return;
      std::lock_guard lock(state_->mutex);
      if (state_->waiter == &waiter_) state_->waiter = nullptr;
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      std::lock_guard lock(state_->mutex);
      if (state_->value || !state_->sender_alive) return false;
      state_->waiter = &waiter_;
      waiter_.state = runtime::detail::Waiter::State::kWaiting;
      enqueued_ = true;
      return true;
    }
    tl::expected<T, Error> await_resume() {
      waiter_.state = runtime::detail::Waiter::State::kDone;
      std::lock_guard lock(state_->mutex);
      if (!state_->value) return tl::make_unexpected(Error::closed());
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }

   private:
    detail::State<T>* state_;
    runtime::detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // `co_await rx`: the value, or Error kClosed when the sender went without sending (or the
  // value was taken already).
  Awaiter operator co_await() { return Awaiter(state_.get()); }

  // The value if it has arrived; nothing otherwise (nor after it was taken).
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tovana::runtime::oneshot
