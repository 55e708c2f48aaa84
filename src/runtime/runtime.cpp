/*
 * Runs tasks on worker threads that all call io_context::run, and tracks every live task root so
 * shutdown can cancel them and wait for them. Each TaskRoot owns one top-level coroutine frame and
 * moves between queued, running, suspended, draining and done under its own mutex. wake, cancel
 * and child_gone queue a root by posting run onto the io_context. A cancelled root first cancels
 * its child roots, destroys its frame once the last child is gone, and then retires from the
 * runtime's map.
 */
#include "runtime/runtime.hpp"

#include "runtime/internal.hpp"
#include "runtime/trace.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

namespace tovana::runtime {

namespace {

thread_local Runtime* tls_runtime = nullptr;

std::size_t available_processors() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when the count is unknown; two threads are used then.
  return n == 0 ? 2 : n;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts)
      : options(std::move(opts)),
        work(boost::asio::make_work_guard(io)),
        blocking(ThreadPoolOptions{"tovana-blocking-", 0, options.max_blocking_threads,
                                   options.blocking_keep_alive}),
        compute(ThreadPoolOptions{
            "tovana-compute-", 0,
            options.compute_threads ? options.compute_threads : available_processors(),
            std::chrono::hours(24)}),
        clock(options.clock ? options.clock : make_steady_clock()) {}

  RuntimeOptions options;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handlers are queued, so workers stay up between tasks
  // until the destructor resets it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  ThreadPool blocking;
  ThreadPool compute;
  std::shared_ptr<Clock> clock;

  std::mutex roots_mutex;
  std::condition_variable roots_empty;
  std::unordered_map<detail::TaskRoot*, std::shared_ptr<detail::TaskRoot>> roots;
  bool closing = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // With worker_threads 0 the count follows the processors: 8 reported processors give workers
  // tovana-worker-0 through tovana-worker-7.
  std::size_t n = impl_->options.worker_threads ? impl_->options.worker_threads
                                                : available_processors();
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, i] {
      internal::set_thread_name(fmt::format("tovana-worker-{}", i));
      // Marks the thread as a worker, so current() and assert_not_on_worker can tell it apart.
      tls_runtime = this;
      impl_->io.run();
      tls_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  std::vector<std::shared_ptr<detail::TaskRoot>> alive;
  {
    std::lock_guard lock(impl_->roots_mutex);
    // closing is set in the same critical section that copies the roots, so a root missing from
    // the copy reads closing in start_root and cancels itself.
    impl_->closing = true;
    for (auto& [ptr, root] : impl_->roots) alive.push_back(root);
  }
  for (auto& root : alive) root->cancel();
  alive.clear();
  {
    std::unique_lock lock(impl_->roots_mutex);
    // Workers keep running during this wait, because a cancelled root still needs a run on the
    // io_context to destroy its frame and retire.
    impl_->roots_empty.wait(lock, [&] { return impl_->roots.empty(); });
  }
  // Only after every root has retired are the work guard dropped and the io_context stopped, so
  // each worker's run() returns and the thread can be joined.
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

Runtime* Runtime::current() { return tls_runtime; }

boost::asio::io_context& Runtime::io_context() { return impl_->io; }
ThreadPool& Runtime::blocking_pool() { return impl_->blocking; }
ThreadPool& Runtime::compute_pool() { return impl_->compute; }
Clock& Runtime::clock() { return *impl_->clock; }
std::size_t Runtime::worker_threads() const { return impl_->workers.size(); }

std::shared_ptr<detail::TaskRoot> Runtime::make_root() {
  auto root = std::make_shared<detail::TaskRoot>(this);
  std::lock_guard lock(impl_->roots_mutex);
  impl_->roots.emplace(root.get(), root);
  return root;
}

void Runtime::start_root(const std::shared_ptr<detail::TaskRoot>& root,
                         std::coroutine_handle<> frame) {
  root->start(frame, detail::current_span_context());
  bool closing;
  {
    std::lock_guard lock(impl_->roots_mutex);
    closing = impl_->closing;
  }
  // A task spawned while the runtime shuts down (from a destructor in a cancelled task) is
  // cancelled before it runs.
  if (closing) root->cancel();
}

void Runtime::post(std::shared_ptr<detail::TaskRoot> root) {
  // The lambda holds a share of the root, so the root outlives its own run even after retire
  // erases the map's share.
  boost::asio::post(impl_->io, [root = std::move(root)] { root->run(); });
}

void Runtime::retire(detail::TaskRoot* root) {
  // keep is declared before the lock guard, so the erased share is dropped after the mutex is
  // released; dropping a last share runs ~TaskRoot, which may destroy a coroutine frame.
  std::shared_ptr<detail::TaskRoot> keep;  // released after the lock
  std::lock_guard lock(impl_->roots_mutex);
  auto it = impl_->roots.find(root);
  if (it == impl_->roots.end()) return;
  keep = std::move(it->second);
  impl_->roots.erase(it);
  // Wakes the destructor, which waits for the map to empty.
  if (impl_->roots.empty()) impl_->roots_empty.notify_all();
}

namespace detail {

TaskRoot::~TaskRoot() {
  if (frame_) frame_.destroy();
}

void TaskRoot::start(std::coroutine_handle<> frame, std::shared_ptr<const trace::SpanRecord> span) {
  {
    std::lock_guard lock(mutex_);
    frame_ = frame;
    next_ = frame;
    span_ = std::move(span);
    state_ = State::kQueued;
  }
  post();
}

void TaskRoot::wake(std::coroutine_handle<> handle) {
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::kDone:
      case State::kDraining:
      case State::kQueued:  // only a cancellation queues a task that is not woken
        return;
      case State::kRunning:
        // A wake that arrives while the coroutine runs is kept here and resumed by a fresh run
        // after this one returns, rather than resuming the handle on two threads.
        pending_ = handle;
        return;
      case State::kSuspended:
        next_ = handle;
        state_ = State::kQueued;
        break;
    }
  }
  post();
}

void TaskRoot::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kDone || cancel_requested_) return;
    cancel_requested_ = true;
    if (state_ != State::kSuspended) return;  // the run under way or queued sees the request
    state_ = State::kQueued;
  }
  post();
}

void TaskRoot::post() { runtime_->post(shared_from_this()); }

void TaskRoot::adopt(TaskRoot& child) {
  child.parent_ = shared_from_this();
  std::lock_guard lock(mutex_);
  children_.push_back(&child);
}

void TaskRoot::child_gone(TaskRoot* child) {
  {
    std::lock_guard lock(mutex_);
    children_.erase(std::find(children_.begin(), children_.end(), child));
    if (state_ != State::kDraining || !children_.empty()) return;
    state_ = State::kQueued;  // the run destroys the frames
  }
  post();
}

std::vector<std::shared_ptr<TaskRoot>> TaskRoot::drain_locked() {
  std::vector<std::shared_ptr<TaskRoot>> children;
  if (children_.empty()) {
    state_ = State::kDone;
    return children;
  }
  state_ = State::kDraining;
  // A listed task is alive: it leaves the list before its last share can go.
  for (TaskRoot* child : children_) children.push_back(child->shared_from_this());
  return children;
}

void TaskRoot::run() {
  std::coroutine_handle<> handle;
  std::vector<std::shared_ptr<TaskRoot>> children;
  bool destroy = false;
  {
    std::lock_guard lock(mutex_);
    // Draining and done roots ignore a run; a draining root is queued again by child_gone when its
    // list empties.
    if (state_ == State::kDone || state_ == State::kDraining) return;
    if (cancel_requested_) {
      children = drain_locked();
      // The frame is destroyed only when no child remains; otherwise the last child_gone queues
      // this root again and that run destroys it.
      destroy = children.empty();
    } else {
      state_ = State::kRunning;
      handle = std::exchange(next_, {});
    }
  }
  if (handle) {
    {
      SpanContextScope scope(span_);
      handle.resume();
      // The span context the coroutine left current is saved and restored around its next resume.
      span_ = current_span_context();
    }
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      if (finished_) {
        state_ = State::kDone;
        destroy = true;
      } else if (cancel_requested_) {
        children = drain_locked();
        destroy = children.empty();
      } else if (pending_) {
        next_ = std::exchange(pending_, {});
        state_ = State::kQueued;
        again = true;
      } else {
        state_ = State::kSuspended;
      }
    }
    if (again) post();
  }
  // The last of them to go queues this task again, and that run destroys its frames.
  for (auto& child : children) child->cancel();
  if (destroy) destroy_frame();
}

void TaskRoot::destroy_frame() {
  {
    SpanContextScope scope(span_);
    if (frame_) std::exchange(frame_, {}).destroy();
  }
  span_.reset();
  // The parent is told before retire, so a draining parent whose list is now empty gets queued to
  // destroy its own frame.
  if (parent_) std::exchange(parent_, {})->child_gone(this);
  runtime_->retire(this);
}

void assert_not_on_worker(const char* what) {
  if (Runtime::current()) base::panic(fmt::format("{} called on a runtime worker thread", what));
}

void report_unobserved_failure(const std::exception_ptr& e) {
  trace::error("spawned task failed", {{"error", describe(e)}});
}

ThreadPool& pool_of(TaskRoot* root, PoolKind kind) {
  return kind == PoolKind::kBlocking ? root->runtime()->blocking_pool()
                                     : root->runtime()->compute_pool();
}

}  // namespace detail
}  // namespace tovana::runtime
