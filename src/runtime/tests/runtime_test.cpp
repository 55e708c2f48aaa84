/*
 * Tests the Runtime itself: block_on and spawn with nested and spawned tasks, exception
 * propagation, CO_TRY, and Runtime::current. It also covers the blocking and compute pools, a
 * standalone ThreadPool, and cancellation of running, queued and never-started tasks, together
 * with AsyncMutex, AsyncRwLock, Semaphore and both clocks. Timed cases drive a DrivenClock after
 * wait_for_sleepers. Others poll with eventually or allow a short real sleep before checking that
 * something has not happened.
 */
#include "runtime/runtime.hpp"

#include "base/try.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovana::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::options;

Task<int> answer() { co_return 42; }

Task<int> add_to_answer(int v) {
  int a = co_await answer();
  co_return a + v;
}

Task<std::string> failing() {
  co_await yield_now();
  throw std::runtime_error("broken page");
}

Task<int> sum_of_spawned(int n) {
  std::vector<JoinHandle<int>> handles;
  // spawn without a runtime object, called from inside a task on a worker.
  for (int i = 0; i < n; ++i) handles.push_back(spawn(add_to_answer(i)));
  int sum = 0;
  // Awaiting a JoinHandle yields the task's int directly.
  for (auto& h : handles) sum += co_await h;
  co_return sum;
}

TEST(Runtime, NestedTasksAndSpawnedTasksReturnTheirResults) {
  Runtime rt(options(4));
  EXPECT_EQ(rt.block_on(add_to_answer(1)), 43);
  // Each spawned task gives 42 + i, so the sum is 4200 + 4950 = 9150.
  EXPECT_EQ(rt.block_on(sum_of_spawned(100)), 100 * 42 + 99 * 100 / 2);
}

TEST(Runtime, ExceptionsReachTheAwaiterAndTheJoinHandle) {
  Runtime rt(options(2));
  // block_on rethrows the task's exception. Through a handle, the same failure becomes an Error of
  // kind kFailed.
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  auto h = rt.spawn(failing());
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kFailed);
  EXPECT_EQ(r.error().message(), "task failed: broken page");
}

tl::expected<int, std::string> page_count(bool ok) {
  if (!ok) return tl::make_unexpected(std::string("no pages"));
  return 41;
}

Task<tl::expected<int, std::string>> pages_plus_cover(bool ok) {
  // CO_TRY returns the error from the coroutine or yields the value. With ok false, the task
  // returns "no pages".
  int pages = CO_TRY(page_count(ok));
  co_return pages + 1;
}

Task<tl::expected<std::string, std::string>> describe_volume(bool ok) {
  // The awaited result is named first: GCC 12 cannot compile a co_await inside CO_TRY.
  auto counted = co_await pages_plus_cover(ok);
  int pages = CO_TRY(std::move(counted));
  co_return std::to_string(pages) + " pages";
}

TEST(Runtime, CoTryReturnsTheErrorFromATaskOrYieldsTheValue) {
  Runtime rt(options(2));
  // 41 + 1 = 42 pages. An error passes unchanged through both levels.
  EXPECT_EQ(rt.block_on(describe_volume(true)), "42 pages");
  auto failed = rt.block_on(describe_volume(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no pages");
}

Task<bool> on_worker_thread() { co_return Runtime::current() != nullptr; }

TEST(Runtime, CurrentIsSetOnlyOnWorkers) {
  Runtime rt(options(1));
  // The test thread is not a worker.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_TRUE(rt.block_on(on_worker_thread()));
}

// ---- pools ------------------------------------------------------------------------------------

Task<int> blocking_sum(int a, int b) {
  int r = co_await blocking([a, b] { return a + b; });  // trivially destructible: may stay in place
  auto twice = [r] { return r * 2; };
  // compute takes the result from the blocking job: (2 + 3) * 2 = 10.
  int c = co_await compute(twice);
  co_return c;
}

Task<> blocking_throws() {
  // The exception thrown on a pool thread is rethrown at the co_await with its message.
  auto job = [message = std::string("disk is gone")] { throw std::runtime_error(message); };
  co_await blocking(job);
}

TEST(Pools, ResultsAndExceptionsReachTheAwaiter) {
  Runtime rt(options(2));
  EXPECT_EQ(rt.block_on(blocking_sum(2, 3)), 10);
  try {
    rt.block_on(blocking_throws());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk is gone");
  }
}

// What a job captured is gone when its awaiter goes on, so a lock or file it held is free by then.
Task<bool> capture_is_gone_after_job(std::shared_ptr<int> owner) {
  std::weak_ptr<int> watched = owner;
  auto job = [held = std::move(owner)] { return *held; };  // the only owner from here on
  co_await blocking(job);                                  // takes the job out of `job`
  co_return watched.expired();
}

TEST(Pools, AJobsCapturesAreReleasedBeforeItsAwaiterResumes) {
  Runtime rt(options(2));
  // Repeated because the release races with the resumption.
  for (int round = 0; round < 200; ++round) {
    EXPECT_TRUE(rt.block_on(capture_is_gone_after_job(std::make_shared<int>(round))))
        << "round " << round;
  }
}

Task<int> await_gated_job(std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> ran) {
  // The job blocks on the gate and sets ran to 1 only after the gate opens.
  auto job = [gate, ran] {
    gate.wait();
    ran->store(1);
    return 7;
  };
  int v = co_await blocking(job);
  ran->store(2);  // never reached: the awaiter is cancelled before the job ends
  co_return v;
}

TEST(Pools, CancelledAwaitersJobRunsToCompletionAndItsResultIsDropped) {
  Runtime rt(options(2));
  std::promise<void> open;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto h = rt.spawn(await_gated_job(open.get_future().share(), ran));
  // The blocking pool has a thread for the job.
  ASSERT_TRUE(eventually([&] { return rt.blocking_pool().thread_count() == 1; }));
  h.cancel();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kCancelled);
  // The job is still blocked on the gate.
  EXPECT_EQ(ran->load(), 0);
  open.set_value();
  // The job runs to its end although its awaiter is gone.
  EXPECT_TRUE(eventually([&] { return ran->load() == 1; }));
  // The job's copy goes when the job is dropped after it ran.
  EXPECT_TRUE(eventually([&] { return ran.use_count() == 1; })) << ran.use_count();
}

TEST(Pools, ThreadPoolGrowsToItsLimitAndNamesItsThreads) {
  ThreadPoolOptions o;
  o.name_prefix = "tovana-render-";
  o.min_threads = 0;
  // The pool starts with no threads and may grow to three.
  o.max_threads = 3;
  ThreadPool pool(o);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  std::mutex names_mutex;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    pool.post([&, gate] {
      char name[16] = {};
      // 16 bytes is the Linux thread-name limit including the terminator. The 14-character prefix
      // fits, so rfind can find it at 0.
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(names_mutex);
        names.emplace_back(name);
      }
      ++started;
      gate.wait();
    });
  }
  // Only three jobs start: each thread is blocked on the gate, and two jobs stay queued.
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  open.set_value();
  // Once the gate opens, the two queued jobs run on the freed threads.
  ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
  std::lock_guard lock(names_mutex);
  for (const auto& n : names) EXPECT_EQ(n.rfind("tovana-render-", 0), 0u) << n;
}

// ---- cancellation -----------------------------------------------------------------------------

Task<> hold_mutex_and_permit_then_sleep(AsyncMutex& m, Semaphore& sem, std::atomic<int>& after) {
  auto guard = co_await m.lock();
  auto permit = co_await sem.acquire();
  co_await sleep_for(1h);
  after = 1;
}

Task<int> lock_then_value(AsyncMutex& m) {
  auto guard = co_await m.lock();
  co_return 5;
}

TEST(Cancellation, ReleasesAHeldMutexAndPermitAndTheNextWaiterGetsThem) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(4, clock));
  AsyncMutex m;
  Semaphore sem(1);
  std::atomic<int> after{0};
  auto holder = rt.spawn(hold_mutex_and_permit_then_sleep(m, sem, after));
  // One sleeper means both the lock and the permit are held.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(m.is_locked());
  EXPECT_EQ(sem.available(), 0u);

  auto next = rt.spawn(lock_then_value(m));
  // Cancelling destroys the frame. The guard and the permit are released, and the mutex passes to
  // `next`.
  holder.cancel();
  auto r = holder.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::kCancelled);
  EXPECT_EQ(next.wait().value(), 5);
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(after.load(), 0);
}

Task<> wait_for_lock(AsyncMutex& m, std::atomic<int>& got) {
  auto guard = co_await m.lock();
  got = 1;
}

Task<> wait_for_permits(Semaphore& sem, std::size_t n, std::atomic<int>& got) {
  auto permit = co_await sem.acquire(n);
  got = 1;
}

TEST(Cancellation, AWaitingTaskLeavesTheQueue) {
  Runtime rt(options(2));
  AsyncMutex m;
  Semaphore sem(1);
  // The test holds the lock for the whole test.
  auto guard = m.try_lock();
  ASSERT_TRUE(guard);
  std::atomic<int> got_lock{0}, got_big{0}, got_small{0};
  auto lock_waiter = rt.spawn(wait_for_lock(m, got_lock));
  auto big = rt.spawn(wait_for_permits(sem, 2, got_big));
  // try_acquire fails while a request is queued even though a permit is free. A successful probe's
  // permit is dropped at once.
  ASSERT_TRUE(eventually([&] { return !sem.try_acquire(); }));  // the big request is queued
  auto small = rt.spawn(wait_for_permits(sem, 1, got_small));
  // Queued behind the big request, the small one waits although a permit is free.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got_small.load(), 0);

  lock_waiter.cancel();
  EXPECT_FALSE(lock_waiter.wait());
  big.cancel();
  EXPECT_FALSE(big.wait());
  EXPECT_TRUE(small.wait());  // the big one left the front: the small one goes
  // The cancelled waiter is gone, so nobody takes the released lock.
  guard.reset();
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(got_lock.load(), 0);
  EXPECT_EQ(got_big.load(), 0);
}

Task<> occupy_worker(std::shared_future<void> gate) {
  gate.wait();  // blocks the only worker on purpose, so the next task cannot start
  co_return;
}

TEST(Cancellation, ATaskCancelledBeforeItRanReportsCancelled) {
  Runtime rt(options(1));
  std::promise<void> open;
  auto busy = rt.spawn(occupy_worker(open.get_future().share()));
  std::atomic<int> got{0};
  AsyncMutex m;
  // Queued behind `busy` and cancelled before it can start.
  auto never = rt.spawn(wait_for_lock(m, got));
  never.cancel();
  open.set_value();
  auto r = never.wait();
  ASSERT_FALSE(r);
  // A task that never started still reports kCancelled.
  EXPECT_EQ(r.error().kind(), Error::Kind::kCancelled);
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(busy.wait());
}

TEST(Cancellation, DestroyingTheRuntimeCancelsTasksThatWaitForever) {
  auto m = std::make_unique<AsyncMutex>();
  auto guard = m->try_lock();
  std::atomic<int> got{0};
  {
    Runtime rt(options(2));
    // The handles are discarded. All ten tasks queue on the locked mutex.
    for (int i = 0; i < 10; ++i) rt.spawn(wait_for_lock(*m, got));
    // Gives the tasks time to queue before the runtime is destroyed at the end of the scope.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got.load(), 0);
  guard.reset();
  // No waiter is left to take the lock after the guard goes.
  EXPECT_FALSE(m->is_locked());
}

// ---- mutex ------------------------------------------------------------------------------------

Task<> increment_under_lock(AsyncMutex& m, int& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m.lock();
    // Read, yield, then write: without exclusion, overlapping rounds would lose increments. 8 ×
    // 200 = 1600.
    int seen = counter;
    co_await yield_now();  // held across a suspension
    counter = seen + 1;
  }
}

TEST(AsyncMutex, ExcludesAcrossAwaits) {
  Runtime rt(options(4));
  AsyncMutex m;
  int counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(increment_under_lock(m, counter, 200)));
  for (auto& h : hs) ASSERT_TRUE(h.wait());
  EXPECT_EQ(counter, 1600);
  EXPECT_FALSE(m.is_locked());
}

// ---- read-write lock --------------------------------------------------------------------------

Task<> write_once(AsyncRwLock& l, std::atomic<int>& writes) {
  auto w = co_await l.write();
  ++writes;
}

Task<> read_once(AsyncRwLock& l, std::atomic<int>& reads) {
  auto r = co_await l.read();
  ++reads;
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(options(4));
  AsyncRwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  // try_write fails while any read is held.
  EXPECT_FALSE(l.try_write());

  std::atomic<int> writes{0}, reads{0};
  auto writer = rt.spawn(write_once(l, writes));
  // A queued writer makes try_read fail.
  ASSERT_TRUE(eventually([&] { return !l.try_read(); }));  // the writer is queued
  auto reader = rt.spawn(read_once(l, reads));
  std::this_thread::sleep_for(10ms);
  // Neither the writer nor the later reader may run while the two reads are held.
  EXPECT_EQ(writes.load(), 0);
  EXPECT_EQ(reads.load(), 0);

  r1.reset();
  r2.reset();
  EXPECT_TRUE(writer.wait());
  EXPECT_TRUE(reader.wait());
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(reads.load(), 1);
  // Succeeds because every guard is gone. The probe's guard is dropped at once.
  EXPECT_TRUE(l.try_write());
}

Task<> mixed_rw(AsyncRwLock& l, int& value, std::atomic<int>& readers_inside, int id) {
  for (int i = 0; i < 100; ++i) {
    // Exactly 25 of every 100 iterations write for any id, so value ends at 8 × 25 = 200.
    if ((i + id) % 4 == 0) {
      auto w = co_await l.write();
      // No reader may be inside while a write is held.
      EXPECT_EQ(readers_inside.load(), 0);
      ++value;
      co_await yield_now();
    } else {
      auto r = co_await l.read();
      ++readers_inside;
      int v = value;
      co_await yield_now();
      // The value must not change during a read, even across a yield.
      EXPECT_EQ(v, value);
      --readers_inside;
    }
  }
}

TEST(AsyncRwLock, WritersExcludeReadersUnderLoad) {
  Runtime rt(options(4));
  AsyncRwLock l;
  int value = 0;
  std::atomic<int> inside{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(mixed_rw(l, value, inside, i)));
  for (auto& h : hs) ASSERT_TRUE(h.wait());
  EXPECT_EQ(value, 8 * 25);
}

// ---- semaphore --------------------------------------------------------------------------------

Task<> limited(Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) {
  auto permit = co_await sem.acquire();
  int now = ++inside;
  int p = peak.load();
  // Raises peak to now unless a higher value is already stored. On failure, compare_exchange_weak
  // reloads p.
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
  // Yields while holding the permit so that holders overlap.
  co_await yield_now();
  --inside;
}

TEST(Semaphore, CapsHowManyHoldAPermit) {
  Runtime rt(options(4));
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 50; ++i) hs.push_back(rt.spawn(limited(sem, inside, peak)));
  for (auto& h : hs) ASSERT_TRUE(h.wait());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  // add_permits can grow the count past its initial 3.
  sem.add_permits(2);
  EXPECT_EQ(sem.available(), 5u);
  auto p = sem.try_acquire(5);
  ASSERT_TRUE(p);
  EXPECT_EQ(sem.available(), 0u);
  p->forget();
  // A forgotten permit does not return its five.
  EXPECT_EQ(sem.available(), 0u);
}

// ---- clock ------------------------------------------------------------------------------------

Task<> sleep_and_record(Duration d, std::vector<int>& order, std::mutex& mu, int id) {
  co_await sleep_for(d);
  std::lock_guard lock(mu);
  order.push_back(id);
}

TEST(DrivenClock, AdvancesTimersWithoutRealWaiting) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(2, clock));
  std::vector<int> order;
  std::mutex mu;
  auto hour = rt.spawn(sleep_and_record(1h, order, mu, 1));
  auto minute = rt.spawn(sleep_and_record(1min, order, mu, 2));
  auto zero = rt.spawn(sleep_and_record(0s, order, mu, 3));
  // A zero-length sleep ends without advancing the clock.
  EXPECT_TRUE(zero.wait());
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // 59s is short of the minute, so both sleepers remain.
  clock->advance(59s);
  EXPECT_EQ(clock->sleepers(), 2u);
  // 60s in total wakes the minute sleeper.
  clock->advance(1s);
  EXPECT_TRUE(minute.wait());
  EXPECT_EQ(clock->sleepers(), 1u);
  // 60s + 59min makes the hour.
  clock->advance(59min);
  EXPECT_TRUE(hour.wait());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

Task<Duration> measure_sleep(Duration d) {
  // now() reads the runtime's clock, which is steady unless a DrivenClock is given.
  auto start = now();
  co_await sleep_for(d);
  co_return now() - start;
}

TEST(SteadyClock, SleepsForRealTime) {
  Runtime rt(options(2));
  EXPECT_GE(rt.block_on(measure_sleep(5ms)), 5ms);
}

}  // namespace
}  // namespace tovana::runtime
