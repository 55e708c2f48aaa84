#pragma once
// Waiting for several tasks at once.
//
//   // all of them; the first failure cancels the rest and is raised
//   std::vector<Image> images = co_await runtime::join_all(std::move(loads));
//   // all of them; the first error (or failure) cancels the rest and is returned
//   tl::expected<std::vector<Image>, Error> r = co_await runtime::try_join_all(std::move(loads));
//   // the first of two to finish, the other cancelled; on a tie the first one wins
//   std::variant<std::monostate, Frame> r = co_await runtime::select(superseded(p), render());
//   // a deadline
//   tl::expected<Reply, runtime::Error> r = co_await runtime::timeout(5s, call());  // kTimedOut
//
// The tasks given run as tasks of their own on the current runtime, in parallel. When these
// return, every task they started has ended: the ones they cancelled are gone, with the guards
// they held released. Cancelling the awaiting task cancels them too, and its frames stay until
// they are gone, so the tasks may hold references to the awaiter's locals.
//
// Build the vector of tasks in a statement of its own and move it in (see the note on GCC 12 in
// task.hpp).

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovana::runtime {

namespace detail {

// Counts the tasks of a join that ended; wakes its awaiter when `needed` have ended or one failed.
class JoinGroup {
 public:
  JoinGroup(std::size_t count, std::size_t needed) : needed_(needed), has_ended_(count, false) {}

  void ended(std::size_t index, bool failure) {
    Wakeup wakeup;
    {
      std::lock_guard lock(mutex_);
      ++ended_;
      has_ended_[index] = true;
      if (failure && !first_failure_) first_failure_ = index;
      if (waiter_ && (ended_ >= needed_ || first_failure_)) {
        wakeup = grant(waiter_);
        waiter_ = nullptr;
      }
    }
    fire(wakeup);
  }

  std::optional<std::size_t> first_failure() {
    std::lock_guard lock(mutex_);
    return first_failure_;
  }

  // Whether the task reported its end (its JoinHandle may still be completing).
  bool has_ended(std::size_t index) {
    std::lock_guard lock(mutex_);
    return has_ended_[index];
  }

  class Awaiter {
   public:
    explicit Awaiter(JoinGroup* g) : group_(g) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (!enqueued_) return;
      std::lock_guard lock(group_->mutex_);
      if (group_->waiter_ == &waiter_) group_->waiter_ = nullptr;
    }
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      waiter_.bind(h);
      std::lock_guard lock(group_->mutex_);
      if (group_->ended_ >= group_->needed_ || group_->first_failure_) return false;
      group_->waiter_ = &waiter_;
      waiter_.state = Waiter::State::kWaiting;
      enqueued_ = true;
      return true;
    }
    void await_resume() noexcept { waiter_.state = Waiter::State::kDone; }

   private:
    JoinGroup* group_;
    Waiter waiter_;
    bool enqueued_ = false;
  };

 private:
  std::mutex mutex_;
  std::size_t needed_;
  std::size_t ended_ = 0;
  std::optional<std::size_t> first_failure_;
  std::vector<bool> has_ended_;
  Waiter* waiter_ = nullptr;
};

template <class T>
bool is_error_value(const T& v) {
  if constexpr (requires { v.has_value(); typename T::error_type; }) {
    return !v.has_value();
  } else {
    return false;
  }
}

// Runs `task` and tells the group how it ended; `errors_fail` makes an error value a failure.
template <class T>
Task<T> reporting(Task<T> task, std::shared_ptr<JoinGroup> group, std::size_t index,
                  bool errors_fail) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      group->ended(index, false);
    } else {
      T v = co_await std::move(task);
      group->ended(index, errors_fail && is_error_value(v));
      co_return v;
    }
  } catch (...) {
    group->ended(index, true);
    throw;
  }
}

// The tasks a join started. They are started as children of the awaiting task
// (Runtime::spawn_child): when that task is cancelled they are cancelled with it, and its frames,
// this set among them, are destroyed only once theirs are gone, so they may keep references into
// the awaiter. The set cancels them too when it goes, for a join left by an exception.
template <class T>
struct HandleSet {
  std::vector<JoinHandle<T>> handles;
  HandleSet() = default;
  HandleSet(const HandleSet&) = delete;
  HandleSet& operator=(const HandleSet&) = delete;
  ~HandleSet() {
    for (auto& h : handles) h.cancel();
  }
  void cancel_all() {
    for (auto& h : handles) h.cancel();
  }
};

inline Runtime& current_runtime(const char* what) {
  Runtime* rt = Runtime::current();
  if (!rt) base::panic(std::string(what) + " called outside the async runtime");
  return *rt;
}

// `co_await this_task()`: the task the awaiting frame belongs to, without suspending.
struct ThisTaskAwaiter {
  TaskRoot* root = nullptr;
  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    root = root_of(h);
    return false;
  }
  TaskRoot& await_resume() noexcept { return *root; }
};
inline ThisTaskAwaiter this_task() { return {}; }

// Starts every task and waits until all ended or one failed; on a failure cancels the others and
// waits for them to end. Returns the index of the failed task, if any.
template <class T>
Task<std::optional<std::size_t>> run_group(std::vector<Task<T>> tasks, HandleSet<T>& set,
                                           bool errors_fail) {
  Runtime& rt = current_runtime("join");
  TaskRoot& self = co_await this_task();
  auto group = std::make_shared<JoinGroup>(tasks.size(), tasks.size());
  set.handles.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto task = reporting(std::move(tasks[i]), group, i, errors_fail);
    set.handles.push_back(rt.spawn_child(std::move(task), self));
  }
  co_await JoinGroup::Awaiter(group.get());
  std::optional<std::size_t> failed = group->first_failure();
  if (failed) {
    set.cancel_all();
    for (auto& h : set.handles) co_await h.ended();
  }
  co_return failed;
}

}  // namespace detail

// Runs all tasks; yields their results in order. The first task to fail (raise) cancels the
// others, and its exception is raised once they have ended.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> join_all(
    std::vector<Task<T>> tasks) {
  detail::HandleSet<T> set;
  std::optional<std::size_t> failed = co_await detail::run_group(std::move(tasks), set, false);
  if (failed) {
    auto r = co_await set.handles[*failed].join();
    if (!r) r.error().rethrow();
  }
  if constexpr (std::is_void_v<T>) {
    for (auto& h : set.handles) co_await h;
  } else {
    std::vector<T> out;
    out.reserve(set.handles.size());
    for (auto& h : set.handles) out.push_back(co_await h);
    co_return out;
  }
}

// Runs all tasks, each yielding tl::expected<V, E>; yields all values in order, or the first
// error, which cancels the others (as does an exception, which is raised).
template <class V, class E>
Task<tl::expected<std::vector<V>, E>> try_join_all(std::vector<Task<tl::expected<V, E>>> tasks) {
  detail::HandleSet<tl::expected<V, E>> set;
  std::optional<std::size_t> failed = co_await detail::run_group(std::move(tasks), set, true);
  if (failed) {
    auto r = co_await set.handles[*failed].join();
    if (!r) r.error().rethrow();
    co_return tl::make_unexpected(std::move(*r).error());
  }
  std::vector<V> out;
  out.reserve(set.handles.size());
  for (auto& h : set.handles) {
    tl::expected<V, E> v = co_await h;
    out.push_back(std::move(*v));
  }
  co_return out;
}

// Runs both tasks until one ends; yields its result (index 0 for the first, 1 for the second;
// void results as std::monostate) and cancels the other. When both have ended by the time the
// race is decided, the first wins. An exception of the winner is raised.
template <class A, class B>
Task<std::variant<detail::Stored<A>, detail::Stored<B>>> select(Task<A> first, Task<B> second) {
  using Result = std::variant<detail::Stored<A>, detail::Stored<B>>;
  Runtime& rt = detail::current_runtime("select");
  auto group = std::make_shared<detail::JoinGroup>(2, 1);
  detail::HandleSet<A> set_a;
  detail::HandleSet<B> set_b;
  detail::TaskRoot& self = co_await detail::this_task();
  auto task_a = detail::reporting(std::move(first), group, 0, false);
  auto task_b = detail::reporting(std::move(second), group, 1, false);
  set_a.handles.push_back(rt.spawn_child(std::move(task_a), self));
  set_b.handles.push_back(rt.spawn_child(std::move(task_b), self));
  co_await detail::JoinGroup::Awaiter(group.get());
  JoinHandle<A>& a = set_a.handles[0];
  JoinHandle<B>& b = set_b.handles[0];
  if (group->has_ended(0)) {
    b.cancel();
    co_await b.ended();
    auto r = co_await a.join();
    if (!r) r.error().rethrow();
    if constexpr (std::is_void_v<A>) {
      co_return Result(std::in_place_index<0>);
    } else {
      co_return Result(std::in_place_index<0>, std::move(*r));
    }
  }
  a.cancel();
  co_await a.ended();
  auto r = co_await b.join();
  if (!r) r.error().rethrow();
  if constexpr (std::is_void_v<B>) {
    co_return Result(std::in_place_index<1>);
  } else {
    co_return Result(std::in_place_index<1>, std::move(*r));
  }
}

namespace detail {
inline Task<> sleep_task(Duration d) { co_await sleep_for(d); }
}  // namespace detail

// Runs the task with a deadline `d` away on the runtime's clock: its result, or Error kTimedOut
// (the task then cancelled). Its exception is raised.
template <class T>
Task<tl::expected<T, Error>> timeout(Duration d, Task<T> task) {
  auto r = co_await select(std::move(task), detail::sleep_task(d));
  if (r.index() == 1) co_return tl::make_unexpected(Error::timed_out());
  if constexpr (std::is_void_v<T>) {
    co_return tl::expected<void, Error>();
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace tovana::runtime
