/*
 * Tests the Limiter, which caps how many permits are out at once. The limit is the setting (kept
 * within 1..5, default 5), lowered by a server limit when one is set. try_acquire fails at once
 * when the limiter is full, while the awaited acquire queues; dropping or releasing a Permit frees
 * its slot for waiters. Holders spawns runtime tasks that take a permit, count themselves as
 * admitted and hold it until release is set, so tests can see when a waiter gets in, using
 * settle's fixed sleep or eventually.
 */
#include "cloud/limiter.hpp"

#include "cloud/tests/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace tovana::cloud {
namespace {

using runtime::JoinHandle;
using runtime::Task;
using test::eventually;

// The permit is a local, so it is freed when the coroutine ends. Shared pointers keep the limiter
// and counters alive for a spawned task that may outlive the caller's stack frame.
Task<> take_and_hold(std::shared_ptr<Limiter> limiter, std::shared_ptr<std::atomic<bool>> release,
                     std::shared_ptr<std::atomic<int>> admitted) {
  Permit permit = co_await limiter->acquire();
  ++*admitted;
  while (!release->load())
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

struct Holders {
  std::shared_ptr<Limiter> limiter = Limiter::create();
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> admitted = std::make_shared<std::atomic<int>>(0);
  JoinHandle<void> start(runtime::Runtime& rt) {
    return rt.spawn(take_and_hold(limiter, release, admitted));
  }
};

// Five try_acquire calls fill the default limit. The sixth task has release set already, so it
// would finish as soon as it was admitted; admitted staying 0 after settle shows that it waits.
TEST(LimiterTest, FiveAdmittedAndTheSixthWaits) {
  runtime::Runtime rt(test::options());
  auto limiter = Limiter::create();
  std::vector<Permit> held;
  for (int i = 0; i < 5; ++i) {
    auto p = limiter->try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(limiter->try_acquire());

  Holders sixth;
  sixth.limiter = limiter;
  *sixth.release = true;
  auto h = sixth.start(rt);
  test::settle();
  EXPECT_EQ(*sixth.admitted, 0);
  // Destroying one Permit returns its slot, which admits the waiting task.
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_EQ(*sixth.admitted, 1);
  held.clear();
  // Clearing the vector returns the other four, and the sixth task's permit went when it finished,
  // so in_use ends at zero.
  EXPECT_EQ(limiter->state().in_use, 0u);
}

// Settings are clamped into 1..5 (0 becomes 1, 9 becomes 5). The effective limit is the smaller of
// the setting and the server value: 5 against 2 gives 2, and 2 against 4 gives 2. A server value
// of 0 clears it back to none.
TEST(LimiterTest, SettingAndServiceLimit) {
  auto limiter = Limiter::create();
  EXPECT_EQ(limiter->limit(), 5u);
  const std::pair<unsigned, unsigned> settings[] = {{0, 1}, {9, 5}, {3, 3}, {1, 1}, {5, 5}};
  for (auto [given, kept] : settings) {
    limiter->set_setting(given);
    EXPECT_EQ(limiter->state().setting, kept) << given;
  }
  limiter->set_setting(5);
  limiter->set_server(2);
  EXPECT_EQ(limiter->limit(), 2u);
  limiter->set_setting(2);
  limiter->set_server(4);
  EXPECT_EQ(limiter->limit(), 2u);
  limiter->set_setting(5);
  limiter->set_server(0);
  EXPECT_EQ(limiter->state().server, std::nullopt);
  EXPECT_EQ(limiter->limit(), 5u);
}

// A default State has limit 5. Releasing the same permit twice leaves in_use at 0.
TEST(LimiterTest, DroppingAtZeroStaysAtZero) {
  Limiter::State s;
  EXPECT_EQ(s.limit(), 5u);
  auto limiter = Limiter::create();
  auto p = limiter->try_acquire();
  p->release();
  p->release();
  EXPECT_EQ(limiter->state().in_use, 0u);
}

// Lowering the setting to 1 while 4 permits are out takes none of them back. A waiter is admitted
// only when in_use falls below the new limit: with 3, 2 and 1 still out it keeps waiting, and at 0
// it gets in.
TEST(LimiterTest, LoweringTheSettingTakesNothingBack) {
  runtime::Runtime rt(test::options());
  auto limiter = Limiter::create();
  std::vector<Permit> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(*limiter->try_acquire());
  limiter->set_setting(1);
  EXPECT_EQ(limiter->state().in_use, 4u);

  Holders next;
  next.limiter = limiter;
  *next.release = true;
  auto h = next.start(rt);
  for (int i = 0; i < 3; ++i) {
    four.pop_back();
    test::settle();
    EXPECT_FALSE(h.is_finished()) << "admitted with " << four.size() << " still in flight";
  }
  four.pop_back();
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
}

// With a limit of 1, freeing the single slot lets exactly one of three waiters in. It stays at one
// after a further settle, so a release wakes no more waiters than it frees.
TEST(LimiterTest, OneFreedSlotAdmitsExactlyOneWaiter) {
  runtime::Runtime rt(test::options());
  Holders h;
  h.limiter->set_setting(1);
  auto first = h.limiter->try_acquire();
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(h.start(rt));
  test::settle();
  EXPECT_EQ(*h.admitted, 0);
  first->release();
  EXPECT_TRUE(eventually([&] { return *h.admitted == 1; }));
  test::settle();
  EXPECT_EQ(*h.admitted, 1);
  EXPECT_EQ(h.limiter->state().in_use, 1u);
  *h.release = true;
  for (auto& w : waiters)
    EXPECT_TRUE(w.wait());
  EXPECT_EQ(h.limiter->state().in_use, 0u);
}

// Raising the setting from 1 to 3 with one permit held admits two waiters with no release: 3 minus
// the 1 in use.
TEST(LimiterTest, RaisingTheLimitAdmitsWaitersAtOnce) {
  runtime::Runtime rt(test::options());
  Holders h;
  h.limiter->set_setting(1);
  auto first = h.limiter->try_acquire();
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(h.start(rt));
  test::settle();
  h.limiter->set_setting(3);
  EXPECT_TRUE(eventually([&] { return *h.admitted == 2; }));
  *h.release = true;
  first->release();
  for (auto& w : waiters)
    EXPECT_TRUE(w.wait());
}

// Counts the tasks inside their permit, on every path out, cancellation included.
struct Inside {
  // Refers to the shared counter, which must outlive this guard.
  std::atomic<int>& count;
  explicit Inside(std::atomic<int>& c) : count(c) { ++count; }
  // The destructor also runs when cancellation destroys the coroutine frame, so inside returns to
  // zero.
  ~Inside() { --count; }
};

// Each round takes a permit, records how many tasks are inside now, raises worst to that number
// and yields twice while holding the slot, so other tasks can overlap. Inside is declared after
// the permit, so it is destroyed first, and the count drops before the slot is freed.
Task<> busy(std::shared_ptr<Limiter> limiter, std::shared_ptr<std::atomic<int>> started,
            std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<std::atomic<int>> worst,
            int rounds) {
  ++*started;
  for (int r = 0; r < rounds; ++r) {
    Permit permit = co_await limiter->acquire();
    Inside in(*inside);
    int now = inside->load();
    int seen = worst->load();
    // compare_exchange_weak reloads seen when it fails; the loop ends once the store succeeds or
    // worst already holds a value of at least now.
    while (now > seen && !worst->compare_exchange_weak(seen, now)) {
    }
    co_await runtime::yield_now();
    co_await runtime::yield_now();
  }
}

// Four worker threads run 60 tasks a wave for 20 waves under a limit of 3, and half of each wave
// is cancelled at random points. After every wave, no permit may be out and no task may be counted
// inside. worst ≤ 3 shows that no fourth task ever held a slot, and worst ≥ 1 shows that the work
// ran.
TEST(LimiterTest, CancellationNeverLeavesMoreInUseThanTheLimit) {
  runtime::Runtime rt(test::options(nullptr, 4));
  auto limiter = Limiter::create();
  limiter->set_setting(3);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto worst = std::make_shared<std::atomic<int>>(0);
  // The fixed seed makes the shuffle and the occasional yields repeat from run to run.
  std::mt19937 random(7);
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 60; ++i)
      tasks.push_back(rt.spawn(busy(limiter, started, inside, worst, 5)));
    // Cancel a random half while they wait, have just been handed a slot, or hold one. (Only
    // tasks that began: a task cancelled before its first step is the runtime's business.)
    ASSERT_TRUE(test::eventually([&] { return *started == 60 * (wave + 1); }));
    std::shuffle(tasks.begin(), tasks.end(), random);
    for (std::size_t i = 0; i < tasks.size() / 2; ++i) {
      if (random() % 4 == 0) std::this_thread::yield();
      tasks[i].cancel();
    }
    for (auto& t : tasks)
      (void)t.wait();
    ASSERT_EQ(limiter->state().in_use, 0u) << "wave " << wave;
    ASSERT_EQ(*inside, 0);
  }
  EXPECT_LE(*worst, 3);
  EXPECT_GE(*worst, 1);
  // Still fully usable afterwards.
  std::vector<Permit> all;
  // All 3 slots can be taken again after the cancellations, and a fourth is refused.
  for (int i = 0; i < 3; ++i) {
    auto p = limiter->try_acquire();
    ASSERT_TRUE(p) << i;
    all.push_back(std::move(*p));
  }
  EXPECT_FALSE(limiter->try_acquire());
}

}  // namespace
}  // namespace tovana::cloud
