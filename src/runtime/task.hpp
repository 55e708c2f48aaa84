#pragma once
// Task<T>: the coroutine type of this runtime. A Task is lazy: it starts when it is awaited by
// another Task (and then runs inline, on the awaiting task) or when it is spawned on a Runtime
// (runtime.hpp), which makes it a task of its own.
//
//   runtime::Task<int> answer() { co_return 42; }
//   runtime::Task<> caller() {
//     int v = co_await answer();
//     co_await runtime::sleep(std::chrono::milliseconds(10));
//   }
//
// We use our own coroutine type rather than boost::asio::awaitable because the Asio of Boost 1.74
// has no per-operation cancellation: a Task can be cancelled at any suspension point, and its
// suspended frames are then destroyed (never resumed), so the RAII guards in them (mutex guards,
// semaphore permits, span guards) give back what they hold on the way out. Code after a suspension
// point of a cancelled task does not run.
//
// An exception that escapes a Task reaches whoever awaits it. The runtime's awaitables can only be
// awaited inside a Task; awaiting them elsewhere does not compile.
//
// A Task owns its frame and is move-only. Destroying a Task that never started destroys its frame.
//
// A fault of GCC 12.2 that every coroutine in the tree must step around: a temporary that is
// aggregate-initialised (a lambda with captures, `Point{x, y}`, `Options{.a = 1}`) inside a full
// expression that contains co_await is destroyed twice, once at a wrong address. When it holds
// anything with a destructor (a shared_ptr, a string, a vector) memory is corrupted. So make such
// values in a statement of their own and pass the variable:
//
//   co_await runtime::blocking([path] { return read(path); });   // wrong: corrupts `path`
//   auto job = [path] { return read(path); };
//   co_await runtime::blocking(job);                              // right
//
//   co_await save(Request{id, bytes});                             // wrong
//   Request request{id, bytes};
//   co_await save(std::move(request));                             // right
//
// Types with a constructor of their own (std::string(...), std::vector<int>(n)) are not affected,
// so the value types made to be passed into coroutines (storage::State, say) are given one and are
// no aggregates: building them in place is then safe.
// blocking(), compute() and run_on() refuse closures in place at compile time; clang is not
// affected.
//
// A second fault of the same compiler: a co_await in the condition of a while loop can leave the
// coroutine stuck before its first statement runs (seen with a small frame such as
// `n++; while (co_await rx.changed()) n++;`). Await in a statement of the loop's body instead:
//
//   while (co_await rx.changed()) use(rx.value());                 // wrong
//   for (;;) {                                                     // right
//     bool changed = co_await rx.changed();
//     if (!changed) break;
//     use(rx.value());
//   }

#include "runtime/detail/task_root.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovana::runtime {

template <class T = void>
class [[nodiscard]] Task;

namespace detail {

template <class T>
class TaskPromiseStorage {
 public:
  template <class U>
  void return_value(U&& v) {
    result_.template emplace<1>(std::forward<U>(v));
  }
  void unhandled_exception() noexcept { result_.template emplace<2>(std::current_exception()); }
  T take() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromiseStorage<void> {
 public:
  void return_void() noexcept {}
  void unhandled_exception() noexcept { error_ = std::current_exception(); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using value_type = T;

  struct promise_type : detail::PromiseBase, detail::TaskPromiseStorage<T> {
    std::coroutine_handle<> continuation_;

    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().continuation_;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
  };

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const { return static_cast<bool>(handle_); }

  // Runs the task inline on the awaiting task and yields its result (or raises its exception).
  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().root_ = detail::root_of(parent);
      child.promise().continuation_ = parent;
      return child;
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace tovana::runtime
