/*
 * Implements a thread pool that grows on demand. One mutex guards a FIFO job queue, the threads
 * keyed by index, the idle count and the list of retired threads. submit queues a job and starts a
 * thread when queued jobs outnumber idle threads and fewer than max_threads are alive. Workers run
 * jobs outside the lock and wait up to keep_alive for more; a worker that times out while more
 * than min_threads are alive records its index in exited and returns. Retired threads are joined
 * by the next submit, and the destructor sets stopping and joins every thread still in the map.
 */
#include "runtime/thread_pool.hpp"

#include "runtime/error.hpp"
#include "runtime/internal.hpp"
#include "runtime/trace.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace tovana::runtime {

namespace internal {

void set_thread_name(const std::string& name) {
  // Linux keeps at most 15 characters of a thread name and rejects longer ones, so
  // "tovana-pool-12345" becomes "tovana-pool-123".
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace internal

struct ThreadPool::Impl {
  ThreadPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable has_work;
  std::deque<detail::Job> queue;
  std::map<std::size_t, std::thread> threads;
  std::vector<std::size_t> exited;  // threads that retired and can be joined
  std::size_t idle = 0;
  std::size_t next_index = 0;
  bool stopping = false;

  // A thread listed in exited no longer needs the mutex once it has pushed its index, so joining
  // it while the mutex is held cannot deadlock.
  void reap_locked() {
    for (std::size_t index : exited) {
      auto it = threads.find(index);
      if (it != threads.end()) {
        it->second.join();
        threads.erase(it);
      }
    }
    exited.clear();
  }

  // Retired threads stay in the map until they are reaped, so they are subtracted here to count
  // only the threads still working.
  std::size_t alive_locked() const { return threads.size() - exited.size(); }

  void start_thread_locked() {
    std::size_t index = next_index++;
    threads.emplace(index, std::thread([this, index] { work(index); }));
  }

  void work(std::size_t index) {
    internal::set_thread_name(options.name_prefix + std::to_string(index));
    std::unique_lock lock(mutex);
    for (;;) {
      if (!queue.empty()) {
        detail::Job job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          trace::error("pool job failed", {{"error", describe(std::current_exception())}});
        }
        // The job, and whatever it captured, is destroyed before the mutex is taken again.
        job = detail::Job();
        lock.lock();
        continue;
      }
      // stopping is checked only once the queue is empty, so every queued job runs before the
      // worker exits.
      if (stopping) return;
      ++idle;
      bool woke = has_work.wait_for(lock, options.keep_alive,
                                    [&] { return !queue.empty() || stopping; });
      --idle;
      // woke is false only on a timeout with no work and no stop. Checking the live count keeps
      // the pool at min_threads: with a minimum of 1 and two threads alive, only the first thread
      // to time out leaves.
      if (!woke && alive_locked() > options.min_threads) {
        exited.push_back(index);
        return;
      }
    }
  }
};

ThreadPool::ThreadPool(ThreadPoolOptions options) : impl_(std::make_unique<Impl>()) {
  // Options are clamped: max_threads 0 with min_threads 3 becomes 1 and 1.
  options.max_threads = std::max<std::size_t>(options.max_threads, 1);
  options.min_threads = std::min(options.min_threads, options.max_threads);
  impl_->options = std::move(options);
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < impl_->options.min_threads; ++i) impl_->start_thread_locked();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->has_work.notify_all();
  // Threads do not start once stopping is set, so the map is stable from here on.
  for (auto& [index, thread] : impl_->threads) thread.join();
}

void ThreadPool::submit(detail::Job job) {
  {
    std::lock_guard lock(impl_->mutex);
    // Reaping first keeps the alive count from including threads that have already returned.
    impl_->reap_locked();
    impl_->queue.push_back(std::move(job));
    // For example, with 2 idle threads and a queue that now holds 3 jobs, a thread is started if
    // fewer than max_threads are alive.
    if (impl_->queue.size() > impl_->idle && impl_->alive_locked() < impl_->options.max_threads) {
      impl_->start_thread_locked();
    }
  }
  impl_->has_work.notify_one();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alive_locked();
}

// No lock is needed because the options never change after construction.
std::size_t ThreadPool::max_threads() const { return impl_->options.max_threads; }

}  // namespace tovana::runtime
