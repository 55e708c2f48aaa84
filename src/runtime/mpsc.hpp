#pragma once
// A multi-producer, single-consumer channel of values, in the order they were sent.
//
//   auto [tx, rx] = runtime::mpsc::channel<Progress>();      // unbounded
//   auto [tx, rx] = runtime::mpsc::channel<Job>(16);         // at most 16 queued; send waits
//   tx.try_send(progress);                                   // never waits; false when full/closed
//   co_await tx.send(job);                                   // waits for room; false when closed
//   for (;;) {                                               // no co_await in a loop condition
//     auto v = co_await rx.recv();                           //   (task.hpp)
//     if (!v) break;                                         // all senders gone, queue empty
//     handle(*v);
//   }
//
// Senders may be copied; the receiver is move-only. Dropping the receiver closes the channel:
// queued values are dropped and sends return false. A send cancelled while it still waits for room
// delivers nothing; once room was handed to it its value is queued, even when the task is cancelled
// before it resumes. A cancelled recv takes nothing out of the queue.

#include "runtime/detail/task_root.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovana::runtime::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0);

namespace detail {

using runtime::detail::Waiter;

template <class T>
struct SendWaiter : Waiter {
  std::optional<T> value;
  bool delivered = false;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  Waiter* receiver = nullptr;
  runtime::detail::WaitList blocked_senders;

  bool has_room_locked() const { return capacity == 0 || queue.size() < capacity; }

  void wake_receiver_locked(runtime::detail::Wakeups& out) {
    if (receiver) {
      out.push_back(runtime::detail::grant(receiver));
      receiver = nullptr;
    }
  }

  // Moves the values of waiting senders into the queue while there is room.
  void admit_senders_locked(runtime::detail::Wakeups& out) {
    while (has_room_locked()) {
      auto* w = static_cast<SendWaiter<T>*>(blocked_senders.pop_front());
      if (!w) return;
      queue.push_back(std::move(*w->value));
      w->value.reset();
      w->delivered = true;
      out.push_back(runtime::detail::grant(w));
    }
  }

  // The front of the queue, if any; its place goes to a waiting sender.
  std::optional<T> take() {
    std::optional<T> v;
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return std::nullopt;
      v.emplace(std::move(queue.front()));
      queue.pop_front();
      admit_senders_locked(wakeups);
    }
    runtime::detail::fire(wakeups);
    return v;
  }
};

}  // namespace detail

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
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receiver_locked(wakeups);
    }
    runtime::detail::fire(wakeups);
  }

  // Queues the value when there is room; false (value dropped) when full or closed.
  bool try_send(T value) {
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || !state_->has_room_locked() ||
          !state_->blocked_senders.empty()) {
        return false;
      }
      state_->queue.push_back(std::move(value));
      state_->wake_receiver_locked(wakeups);
    }
    runtime::detail::fire(wakeups);
    return true;
  }

  class [[nodiscard]] SendAwaiter {
   public:
    SendAwaiter(detail::State<T>* st, T value) : state_(st) { waiter_.value.emplace(std::move(value)); }
    SendAwaiter(const SendAwaiter&) = delete;
    SendAwaiter& operator=(const SendAwaiter&) = delete;
    ~SendAwaiter() {
      if (!enqueued_) return;
      std::lock_guard lock(state_->mutex);
      if (waiter_.state == detail::Waiter::State::kWaiting) state_->blocked_senders.remove(&waiter_);
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      runtime::detail::Wakeups wakeups;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        if (state_->has_room_locked() && state_->blocked_senders.empty()) {
          state_->queue.push_back(std::move(*waiter_.value));
          waiter_.value.reset();
          waiter_.delivered = true;
          state_->wake_receiver_locked(wakeups);
        } else {
          state_->blocked_senders.push_back(&waiter_);
          enqueued_ = true;
        }
      }
      runtime::detail::fire(wakeups);
      return enqueued_;
    }
    // True when the value was queued, false when the channel closed first.
    bool await_resume() noexcept {
      waiter_.state = detail::Waiter::State::kDone;
      return waiter_.delivered;
    }

   private:
    detail::State<T>* state_;
    detail::SendWaiter<T> waiter_;
    bool enqueued_ = false;
  };

  // `co_await tx.send(v)`: queues v, waiting for room in a bounded channel.
  SendAwaiter send(T value) { return SendAwaiter(state_.get(), std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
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
    std::deque<T> dropped;
    runtime::detail::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      while (auto* w = state_->blocked_senders.pop_front()) {
        wakeups.push_back(runtime::detail::grant(w));
      }
    }
    runtime::detail::fire(wakeups);
  }

  class [[nodiscard]] RecvAwaiter {
   public:
    explicit RecvAwaiter(detail::State<T>* st) : state_(st) {}
    RecvAwaiter(const RecvAwaiter&) = delete;
    RecvAwaiter& operator=(const RecvAwaiter&) = delete;
    ~RecvAwaiter() {
      if (!enqueued_) return;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver == &waiter_) state_->receiver = nullptr;
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty() || state_->senders == 0) return false;
      state_->receiver = &waiter_;
      waiter_.state = detail::Waiter::State::kWaiting;
      enqueued_ = true;
      return true;
    }
    std::optional<T> await_resume() {
      waiter_.state = detail::Waiter::State::kDone;
      return state_->take();
    }

   private:
    detail::State<T>* state_;
    detail::Waiter waiter_;
    bool enqueued_ = false;
  };

  // `co_await rx.recv()`: the next value; nothing once every sender is gone and the queue is
  // empty.
  RecvAwaiter recv() { return RecvAwaiter(state_.get()); }

  // The next value if one is queued.
  std::optional<T> try_recv() { return state_->take(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::State<T>> state_;
};

// A channel that holds at most `capacity` queued values (0: no bound).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tovana::runtime::mpsc
