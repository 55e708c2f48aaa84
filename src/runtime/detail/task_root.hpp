#pragma once
// Internal machinery shared by Task, the runtime and every awaitable primitive. Not part of the
// public surface: include the public headers instead.
//
// A spawned task is one TaskRoot: it owns the outermost coroutine frame, and every nested Task
// awaited inside it runs on the same root. At most one thread runs a root's frames at a time. A
// frame is resumed only by TaskRoot::run, which the executor calls after TaskRoot::wake; the same
// run destroys the whole frame chain when the task was cancelled. A cancelled task therefore never
// runs again: its suspended frames are destroyed, and the destructors of the awaiters and guards
// in them give back what they hold.
//
// Awaiters follow one protocol (Waiter):
//   await_suspend: under the primitive's lock, either take what is free (do not suspend) or link
//     a Waiter (state kWaiting) and suspend.
//   the waker: under the primitive's lock, hand the resource to the waiter (state kGranted) and
//     take a Wakeup; after the lock is released, fire the Wakeup.
//   await_resume: mark the waiter kDone and take what was handed over.
//   the destructor: under the lock, unlink a kWaiting waiter, or give back what a kGranted waiter
//     was handed but never took (the task was cancelled between the hand-off and its resumption).

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovana::runtime {

class Runtime;

namespace trace {
struct SpanRecord;
}

namespace detail {

class TaskRoot : public std::enable_shared_from_this<TaskRoot> {
 public:
  explicit TaskRoot(Runtime* runtime) : runtime_(runtime) {}
  TaskRoot(const TaskRoot&) = delete;
  TaskRoot& operator=(const TaskRoot&) = delete;
  ~TaskRoot();

  Runtime* runtime() const { return runtime_; }

  // Hands over the outermost frame (suspended at its start) and schedules its first run.
  void start(std::coroutine_handle<> frame, std::shared_ptr<const trace::SpanRecord> span);
  // Schedules `handle` (a suspended frame of this task) to be resumed. Each suspension is woken
  // at most once; a wake of a finished or cancelled task is ignored.
  void wake(std::coroutine_handle<> handle);
  // Asks the task to stop at its current (or next) suspension point. Safe from any thread.
  void cancel();
  // Called by the outermost frame as it reaches its final suspension.
  void mark_finished() { finished_ = true; }

  // Ties `child`, a task not yet started, to this one, for the tasks a join starts, which may
  // hold references into the frames of the task awaiting the join. When this task is cancelled it
  // cancels `child` too, and its frames are destroyed only once `child`'s are gone; until then it
  // stays suspended where it was and resumes no more.
  void adopt(TaskRoot& child);

 private:
  friend class tovana::runtime::Runtime;
  // kDraining: cancelled, its frames kept until the tasks it adopted are gone.
  enum class State : std::uint8_t { kQueued, kRunning, kSuspended, kDraining, kDone };

  void run();
  void post();
  void destroy_frame();
  // Called by an adopted task once its frames are gone.
  void child_gone(TaskRoot* child);
  // Under mutex_, for a cancelled task: kDraining with the adopted tasks to cancel after the lock
  // is released, or kDone when there are none.
  std::vector<std::shared_ptr<TaskRoot>> drain_locked();

  Runtime* runtime_;
  std::mutex mutex_;
  State state_ = State::kQueued;
  bool cancel_requested_ = false;
  std::coroutine_handle<> frame_;
  std::coroutine_handle<> next_;     // what the next run resumes
  std::coroutine_handle<> pending_;  // a wake that arrived while the task was running
  bool finished_ = false;            // touched only by the thread that runs the task
  std::shared_ptr<const trace::SpanRecord> span_;  // the task's current span between runs
  std::vector<TaskRoot*> children_;  // adopted tasks whose frames are not gone yet
  std::shared_ptr<TaskRoot> parent_;  // the task that adopted this one, until this one's frames go
};

// The part of every promise in this runtime: the task its frames belong to.
struct PromiseBase {
  TaskRoot* root_ = nullptr;
};

template <class P>
TaskRoot* root_of(std::coroutine_handle<P> h) {
  static_assert(std::is_base_of_v<PromiseBase, P>,
                "runtime awaitables can only be awaited inside a runtime::Task");
  return h.promise().root_;
}

struct Waiter {
  enum class State : std::uint8_t { kIdle, kWaiting, kGranted, kDone };

  TaskRoot* root = nullptr;
  std::coroutine_handle<> handle;
  State state = State::kIdle;
  std::size_t amount = 0;  // what the waiter asks for, where a primitive needs it (permits; 1 = write)
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

  template <class P>
  void bind(std::coroutine_handle<P> h) {
    root = root_of(h);
    handle = h;
  }
};

// An intrusive FIFO of waiters; guarded by the owning primitive's lock.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }

  void push_back(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    w->state = Waiter::State::kWaiting;
  }

  void remove(Waiter* w) {
    if (w->prev) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
  }

  Waiter* pop_front() {
    Waiter* w = head_;
    if (w) remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// A resumption taken under a primitive's lock and fired after the lock is released. It holds the
// task alive, since the task may be cancelled and destroyed in between.
struct Wakeup {
  std::shared_ptr<TaskRoot> root;
  std::coroutine_handle<> handle;
};

using Wakeups = std::vector<Wakeup>;

// Under the primitive's lock: marks `w` granted and returns its resumption.
inline Wakeup grant(Waiter* w) {
  w->state = Waiter::State::kGranted;
  return Wakeup{w->root->shared_from_this(), w->handle};
}

inline void fire(Wakeup& w) {
  if (w.root) w.root->wake(w.handle);
}

inline void fire(Wakeups& ws) {
  for (auto& w : ws) fire(w);
}

}  // namespace detail
}  // namespace tovana::runtime
