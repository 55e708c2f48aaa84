#pragma once
// Thread pools and the way tasks await work on them.
//
//   auto read = [path] { return read_text(path); };
//   auto text = co_await runtime::blocking(read);                 // file work
//   auto segment_page = [img] { return segment(*img); };
//   auto mask = co_await runtime::compute(segment_page);          // processor work
//   auto node = co_await runtime::run_on(renderer_pool, build);   // a pool of one's own
//
// The job is named first and passed as a variable (it is moved from): see the note on GCC 12 in
// task.hpp. A job that captures nothing with a destructor may be written in place.
//
// The awaiting task is suspended, never blocked, while the job runs. The job's result, or the
// exception it raised, reaches the awaiting task. When the awaiting task is cancelled the job still
// runs to completion and its result is dropped: capture by value (or by shared pointer) everything
// the job touches, never references into the awaiting task's frame.

#include "runtime/detail/task_root.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovana::runtime {

namespace detail {

// A move-only job.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return static_cast<bool>(impl_); }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace detail

struct ThreadPoolOptions {
  // Threads are named this prefix followed by their index ("tovana-render-0"); names are cut to
  // the 15 characters that the system keeps.
  std::string name_prefix = "tovana-pool-";
  std::size_t min_threads = 0;  // kept even when idle
  std::size_t max_threads = 1;
  // Threads above min_threads exit after this long without work.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

// A pool of threads that starts threads as jobs arrive, up to max_threads, and lets idle ones above
// min_threads go. Destroying it runs the jobs already queued, then joins the threads.
class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues a job. An exception escaping a posted job is logged as an error event and dropped.
  template <class F>
  void post(F&& job) {
    submit(detail::Job(std::forward<F>(job)));
  }

  std::size_t thread_count() const;
  std::size_t max_threads() const;

 private:
  struct Impl;
  void submit(detail::Job job);
  std::unique_ptr<Impl> impl_;
};

namespace detail {

enum class PoolKind { kBlocking, kCompute, kGiven };

ThreadPool& pool_of(TaskRoot* root, PoolKind kind);

// What a span-aware job needs of the tracing facade (trace.cpp): the caller's current span,
// carried over to the pool thread while the job runs.
std::shared_ptr<const trace::SpanRecord> current_span_context();
class SpanContextScope {
 public:
  explicit SpanContextScope(std::shared_ptr<const trace::SpanRecord> span);
  ~SpanContextScope();
  SpanContextScope(const SpanContextScope&) = delete;
  SpanContextScope& operator=(const SpanContextScope&) = delete;

 private:
  std::shared_ptr<const trace::SpanRecord> saved_;
};

template <class F>
class PoolAwaiter {
  using R = std::invoke_result_t<F&>;

  struct Shared {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
    Wakeup wakeup;
  };

 public:
  template <class G>
  PoolAwaiter(G&& fn, PoolKind kind, ThreadPool* pool)
      : fn_(std::forward<G>(fn)), kind_(kind), pool_(pool) {}
  PoolAwaiter(const PoolAwaiter&) = delete;
  PoolAwaiter& operator=(const PoolAwaiter&) = delete;
  ~PoolAwaiter() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    shared_->wakeup = {};
  }

  bool await_ready() noexcept { return false; }

  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    TaskRoot* root = root_of(h);
    ThreadPool& pool = kind_ == PoolKind::kGiven ? *pool_ : pool_of(root, kind_);
    shared_ = std::make_shared<Shared>();
    shared_->wakeup = Wakeup{root->shared_from_this(), h};
    pool.post([shared = shared_, fn = std::optional<F>(std::move(fn_)),
               span = current_span_context()]() mutable {
      {
        SpanContextScope scope(std::move(span));
        try {
          if constexpr (std::is_void_v<R>) {
            (*fn)();
            shared->value.emplace();
          } else {
            shared->value.emplace((*fn)());
          }
        } catch (...) {
          shared->error = std::current_exception();
        }
        // What the job captured goes before the awaiter wakes: a file, lock or buffer it held is
        // released by the time the awaiting task goes on, not at some later point on this thread.
        fn.reset();
      }
      Wakeup w;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) return;
        w = std::move(shared->wakeup);
      }
      // The awaiter now holds the only reference, so the result and any exception are destroyed
      // on its side, after it has read them, and never here while it may still be reading.
      shared.reset();
      fire(w);
    });
  }

  R await_resume() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->error) std::rethrow_exception(shared_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*shared_->value);
  }

 private:
  F fn_;
  PoolKind kind_;
  ThreadPool* pool_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace detail

namespace detail {

// GCC 12.2 runs the destructor of a lambda (or any aggregate) made inside a co_await expression a
// second time, at a wrong address, which corrupts what it captured. Jobs that own anything are
// therefore taken only from a named variable: `auto job = [..] {..}; co_await blocking(job);`.
template <class F>
constexpr bool kSafeJobArgument =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>;

}  // namespace detail

// Runs `fn` on the runtime's blocking pool (file work) and yields its result. The job is moved
// from `fn`.
template <class F>
auto blocking(F&& fn) {
  static_assert(detail::kSafeJobArgument<F>,
                "name the job in a statement of its own and pass the variable: GCC 12 "
                "destroys closures made inside a co_await expression twice (see task.hpp)");
  return detail::PoolAwaiter<std::decay_t<F>>(std::move(fn), detail::PoolKind::kBlocking, nullptr);
}

// Runs `fn` on the runtime's compute pool (decoding, inference, rasterizing) and yields its
// result. The job is moved from `fn`.
template <class F>
auto compute(F&& fn) {
  static_assert(detail::kSafeJobArgument<F>,
                "name the job in a statement of its own and pass the variable: GCC 12 "
                "destroys closures made inside a co_await expression twice (see task.hpp)");
  return detail::PoolAwaiter<std::decay_t<F>>(std::move(fn), detail::PoolKind::kCompute, nullptr);
}

// Runs `fn` on `pool`, which must outlive the job. The job is moved from `fn`.
template <class F>
auto run_on(ThreadPool& pool, F&& fn) {
  static_assert(detail::kSafeJobArgument<F>,
                "name the job in a statement of its own and pass the variable: GCC 12 "
                "destroys closures made inside a co_await expression twice (see task.hpp)");
  return detail::PoolAwaiter<std::decay_t<F>>(std::move(fn), detail::PoolKind::kGiven, &pool);
}

}  // namespace tovana::runtime
