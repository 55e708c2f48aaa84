#pragma once
// The async runtime: worker threads that run Tasks (task.hpp) on a boost::asio::io_context, a
// blocking pool for file work, a compute pool for processor-heavy work, and the clock that drives
// timers (clock.hpp).
//
//   runtime::Runtime rt;                         // one worker per available processor
//   int v = rt.block_on(compute_answer());       // from main or a test: run a task to its end
//
//   Task<> handler() {                           // inside a task:
//     auto h = runtime::spawn(background());      //   a task of its own, runs in parallel
//     auto read = [path] { return read_file(path); };  // closures in statements of their own
//     auto bytes = co_await runtime::blocking(read);   //   (the GCC 12 note in task.hpp)
//     auto unpack = [bytes] { return decode(bytes); };
//     auto img = co_await runtime::compute(unpack);
//     co_await h;                                 //   its result, or its exception
//   }
//
// Tasks hop between worker threads at suspension points: keep no thread-local state across an
// await, and hold no std::mutex across one (use AsyncMutex, mutex.hpp).
//
// Cancellation: JoinHandle::cancel stops a task at its current suspension point (or its next one
// when it is running). Its suspended frames are destroyed, so every guard they hold is released;
// the task resumes no more. Dropping a JoinHandle detaches the task; it runs on.
//
// Destroying the Runtime cancels every task that is still alive, waits until their frames are gone,
// stops the workers and lets the pools finish the jobs they were given.

#include "base/panic.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_pool.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace tovana::runtime {

template <class T>
class JoinHandle;

struct RuntimeOptions {
  std::size_t worker_threads = 0;   // 0: one per available processor
  std::size_t compute_threads = 0;  // 0: one per available processor
  std::size_t max_blocking_threads = 64;
  // An idle blocking thread exits after this long; the pool grows again on demand.
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
  // Drives every timer of the runtime. Null: the steady clock. Tests pass a DrivenClock.
  std::shared_ptr<Clock> clock;

  // One worker and one compute thread beside two blocking threads: enough for a test or a
  // benchmark that drives one project at a time.
  static RuntimeOptions small() {
    RuntimeOptions o;
    o.worker_threads = 1;
    o.compute_threads = 1;
    o.max_blocking_threads = 2;
    return o;
  }
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `task` as a task of its own on the worker threads.
  template <class T>
  JoinHandle<T> spawn(Task<T> task);

  // spawn, for a task that may refer into the frames of the task `parent` (the tasks a join
  // starts): cancelling `parent` cancels it too, and keeps `parent`'s frames until it is gone.
  template <class T>
  JoinHandle<T> spawn_child(Task<T> task, detail::TaskRoot& parent);

  // Runs `task` to its end and returns its result or raises its exception. Blocks the calling
  // thread, which must not be a worker of this runtime.
  template <class T>
  T block_on(Task<T> task);

  // The runtime of the calling thread: set on worker threads (so inside every task), null
  // elsewhere (the main thread, pool threads).
  static Runtime* current();

  boost::asio::io_context& io_context();
  ThreadPool& blocking_pool();
  ThreadPool& compute_pool();
  Clock& clock();
  std::size_t worker_threads() const;

 private:
  friend class detail::TaskRoot;
  struct Impl;

  template <class T>
  JoinHandle<T> start(Task<T> task, detail::TaskRoot* parent);
  std::shared_ptr<detail::TaskRoot> make_root();
  void start_root(const std::shared_ptr<detail::TaskRoot>& root, std::coroutine_handle<> frame);
  void post(std::shared_ptr<detail::TaskRoot> root);
  void retire(detail::TaskRoot* root);

  std::unique_ptr<Impl> impl_;
};

// Spawns on the runtime of the calling thread; call it inside a task (or a worker thread).
template <class T>
JoinHandle<T> spawn(Task<T> task);

// Lets the other tasks run: the current task goes to the back of the workers' queue.
namespace detail {
struct YieldAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    root_of(h)->wake(h);
  }
  void await_resume() noexcept {}
};
}  // namespace detail
inline detail::YieldAwaiter yield_now() {
  return {};
}

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Panics when called on a worker thread of a runtime (blocking there could stall the runtime).
void assert_not_on_worker(const char* what);
// Reports a failure that no JoinHandle observed.
void report_unobserved_failure(const std::exception_ptr& e);

// The outcome of a spawned task, shared by the task's outermost frame and its JoinHandle.
template <class T>
class JoinState {
 public:
  ~JoinState() {
    if (error_ && !observed_) report_unobserved_failure(error_);
  }

  template <class... A>
  void set_value(A&&... a) {
    Wakeup w;
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::forward<A>(a)...);
      w = complete_locked();
    }
    cv_.notify_all();
    fire(w);
  }
  void set_exception(std::exception_ptr e) {
    Wakeup w;
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(e);
      w = complete_locked();
    }
    cv_.notify_all();
    fire(w);
  }
  // Called as the outermost frame is destroyed; a no-op when the task had finished.
  void set_cancelled_if_running() {
    Wakeup w;
    {
      std::lock_guard lock(mutex_);
      if (complete_) return;
      cancelled_ = true;
      w = complete_locked();
    }
    cv_.notify_all();
    fire(w);
  }

  bool is_complete() {
    std::lock_guard lock(mutex_);
    return complete_;
  }

  // The awaiter protocol of task_root.hpp, for at most one waiting task at a time.
  bool try_register(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (complete_) return false;
    waiter_ = w;
    w->state = Waiter::State::kWaiting;
    return true;
  }
  void unregister(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (waiter_ == w) waiter_ = nullptr;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return complete_; });
  }

  tl::expected<T, Error> take() {
    std::lock_guard lock(mutex_);
    observed_ = true;
    if (error_) return tl::make_unexpected(Error::failed(error_));
    if (cancelled_ || !value_) return tl::make_unexpected(Error::cancelled());
    if constexpr (std::is_void_v<T>) {
      value_.reset();
      return {};
    } else {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
  }

 private:
  Wakeup complete_locked() {
    complete_ = true;
    Wakeup w;
    if (waiter_) {
      w = grant(waiter_);
      waiter_ = nullptr;
    }
    return w;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool complete_ = false;
  bool cancelled_ = false;
  bool observed_ = false;
  std::optional<Stored<T>> value_;
  std::exception_ptr error_;
  Waiter* waiter_ = nullptr;
};

// The outermost frame of a spawned task: drives the user's Task and records its outcome. A task
// cancelled before it ever ran is destroyed at its first suspension, before any local exists, so
// the record of a cancellation is kept by the promise, which every destruction reaches.
struct RootCoroutine {
  struct promise_type : PromiseBase {
    template <class T>
    promise_type(Task<T>&, std::shared_ptr<JoinState<T>>& state)
        : on_destroy_(&cancel_state<T>), state_(state.get()) {}
    ~promise_type() { on_destroy_(state_); }

    RootCoroutine get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          h.promise().root_->mark_finished();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }

   private:
    template <class T>
    static void cancel_state(void* state) {
      static_cast<JoinState<T>*>(state)->set_cancelled_if_running();
    }
    void (*on_destroy_)(void*);
    void* state_;  // kept alive by the frame's parameter, destroyed after the promise
  };
  std::coroutine_handle<promise_type> handle;
};

// The user's frame is destroyed before the outcome is recorded, so whoever learns that the task
// ended finds the guards of its frame (and its parameters) released, on every path.
template <class T>
RootCoroutine drive(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  Task<T> body = std::move(task);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      body = Task<T>();
      state->set_value();
    } else {
      T v = co_await std::move(body);
      body = Task<T>();
      state->set_value(std::move(v));
    }
  } catch (...) {
    body = Task<T>();
    state->set_exception(std::current_exception());
  }
}

template <class T>
class JoinAwaiter {
 public:
  explicit JoinAwaiter(JoinState<T>* state) : state_(state) {}
  JoinAwaiter(const JoinAwaiter&) = delete;
  JoinAwaiter& operator=(const JoinAwaiter&) = delete;
  ~JoinAwaiter() {
    if (registered_) state_->unregister(&waiter_);
  }

  bool await_ready() { return state_->is_complete(); }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    waiter_.bind(h);
    registered_ = state_->try_register(&waiter_);
    return registered_;
  }
  tl::expected<T, Error> await_resume() {
    waiter_.state = Waiter::State::kDone;
    return state_->take();
  }

 protected:
  JoinState<T>* state_;
  Waiter waiter_;
  bool registered_ = false;
};

// Waits for the end of the task and leaves its result where it is.
template <class T>
class EndAwaiter : public JoinAwaiter<T> {
 public:
  using JoinAwaiter<T>::JoinAwaiter;
  void await_resume() { this->waiter_.state = Waiter::State::kDone; }
};

template <class T>
class ValueJoinAwaiter : public JoinAwaiter<T> {
 public:
  using JoinAwaiter<T>::JoinAwaiter;
  T await_resume() {
    auto r = JoinAwaiter<T>::await_resume();
    if (!r) r.error().rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

}  // namespace detail

// The handle of a spawned task: await it for the task's result, cancel it, or drop it to let the
// task run on by itself. A failure that nobody awaits is logged as an error event.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  bool valid() const { return static_cast<bool>(state_); }

  // Stops the task at its current or next suspension point. Nothing happens once it finished.
  void cancel() const {
    if (root_) root_->cancel();
  }

  bool is_finished() const { return state_ && state_->is_complete(); }

  // `co_await handle`: the task's result; raises the task's exception, or Cancelled. The result
  // is taken once: join(), `co_await` and wait() each take it.
  detail::ValueJoinAwaiter<T> operator co_await() & {
    return detail::ValueJoinAwaiter<T>(state_.get());
  }
  detail::ValueJoinAwaiter<T> operator co_await() && {
    return detail::ValueJoinAwaiter<T>(state_.get());
  }

  // `co_await handle.join()`: the task's result, or Error kCancelled / kFailed as a value.
  detail::JoinAwaiter<T> join() { return detail::JoinAwaiter<T>(state_.get()); }

  // `co_await handle.ended()`: waits until the task has ended (finished, failed or, after
  // cancel(), gone), without taking its result.
  detail::EndAwaiter<T> ended() { return detail::EndAwaiter<T>(state_.get()); }

  // Blocks the calling thread until the task ends. Not on a worker thread.
  tl::expected<T, Error> wait() {
    detail::assert_not_on_worker("JoinHandle::wait");
    state_->wait();
    return state_->take();
  }

 private:
  friend class Runtime;
  JoinHandle(std::shared_ptr<detail::JoinState<T>> state, std::shared_ptr<detail::TaskRoot> root)
      : state_(std::move(state)), root_(std::move(root)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
  std::shared_ptr<detail::TaskRoot> root_;
};

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  return start(std::move(task), nullptr);
}

template <class T>
JoinHandle<T> Runtime::spawn_child(Task<T> task, detail::TaskRoot& parent) {
  return start(std::move(task), &parent);
}

template <class T>
JoinHandle<T> Runtime::start(Task<T> task, detail::TaskRoot* parent) {
  auto state = std::make_shared<detail::JoinState<T>>();
  auto root = make_root();
  auto coro = detail::drive(std::move(task), state);
  coro.handle.promise().root_ = root.get();
  // Adopted before it starts, so that it cannot be gone before it is adopted.
  if (parent) parent->adopt(*root);
  start_root(root, coro.handle);
  return JoinHandle<T>(std::move(state), std::move(root));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::assert_not_on_worker("Runtime::block_on");
  auto handle = spawn(std::move(task));
  auto r = handle.wait();
  if (!r) r.error().rethrow();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) base::panic("runtime::spawn called outside the async runtime");
  return rt->spawn(std::move(task));
}

}  // namespace tovana::runtime
