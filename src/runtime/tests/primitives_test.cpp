/*
 * Exercises the runtime's coordination primitives: notify, once cell, watch and one-shot channels,
 * the bounded multi-producer channel, join_all, try_join_all, select and timeout. Each test spawns
 * coroutine tasks on a Runtime and checks their results through JoinHandle::wait, which returns an
 * expected that holds an Error of kind kCancelled, kFailed and so on when the task did not
 * complete. Tests that depend on time build the runtime with a DrivenClock and call advance only
 * after wait_for_sleepers confirms the expected number of sleepers, so timers fire on demand. The
 * cancellation tests check that guards, permits, timers and coroutine frames are released before
 * the awaiting handle reports its end.
 */
#include "runtime/join.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/tests/test_util.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovana::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::options;

// ---- notify -----------------------------------------------------------------------------------

// Waits until `counter` reaches `target`, registering before each check.
Task<> wait_for_count(Notify& notify, std::atomic<int>& counter, int target) {
  for (;;) {
    // The future is taken before the counter is loaded, so a notify_all that lands between the
    // check and the co_await still completes it. Checking first and registering after could miss
    // the last notification and hang.
    auto woken = notify.notified();
    if (counter.load() >= target) co_return;
    co_await woken;
  }
}

// Twenty waiters run on four workers and all wait for 50 increments, each followed by notify_all.
// If any wake-up after the final increment were lost, that waiter's w.wait() would never return.
TEST(Notify, WakesEveryWaiterAndLosesNoWakeUpBetweenCheckAndWait) {
  Runtime rt(options(4));
  Notify notify;
  std::atomic<int> counter{0};
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 20; ++i) waiters.push_back(rt.spawn(wait_for_count(notify, counter, 50)));
  for (int i = 0; i < 50; ++i) {
    ++counter;
    notify.notify_all();
  }
  for (auto& w : waiters) EXPECT_TRUE(w.wait());
}

Task<bool> registered_then_notified(Notify& notify) {
  auto woken = notify.notified();
  notify.notify_all();  // after registration, before the await: must not be lost
  co_await woken;
  co_return true;
}

// With one worker nothing else can run between notify_all and the await, so only the notification
// taken before it can end the wait.
TEST(Notify, ANotificationAfterRegistrationCompletesTheWait) {
  Runtime rt(options(1));
  Notify notify;
  EXPECT_TRUE(rt.block_on(registered_then_notified(notify)));
}

// ---- once cell --------------------------------------------------------------------------------

struct Maker {
  // Counts calls to make, including failed ones.
  std::atomic<int> attempts{0};
  // The first this many attempts fail with "no device".
  std::atomic<int> fail_first{0};

  Task<tl::expected<std::shared_ptr<int>, std::string>> make() {
    // The attempt number is taken before the yield, so overlapping calls get distinct numbers. The
    // value made equals that number, which tells the tests which attempt won.
    int n = ++attempts;
    // Suspends so that other askers run while an initialisation is in flight.
    co_await yield_now();
    if (n <= fail_first.load()) co_return tl::make_unexpected(std::string("no device"));
    co_return std::make_shared<int>(n);
  }
};

Task<tl::expected<std::shared_ptr<int>, std::string>> get_value(OnceCell<std::shared_ptr<int>>& cell,
                                                                Maker& maker) {
  // The cell gets a callable rather than a task, so it can call it only when a new attempt is
  // needed.
  auto init = [&maker] { return maker.make(); };
  co_return co_await cell.get_or_try_init(init);
}

// Sixteen askers on four workers must all get the value 1 while attempts stays at 1. Askers that
// arrive during the first initialisation share it instead of starting their own.
TEST(OnceCell, MakesTheValueOnceForConcurrentAskers) {
  Runtime rt(options(4));
  OnceCell<std::shared_ptr<int>> cell;
  Maker maker;
  std::vector<JoinHandle<tl::expected<std::shared_ptr<int>, std::string>>> hs;
  for (int i = 0; i < 16; ++i) hs.push_back(rt.spawn(get_value(cell, maker)));
  for (auto& h : hs) {
    auto r = h.wait();
    ASSERT_TRUE(r && *r);
    // Three dereferences: the handle's result, the initialiser's expected, then the shared_ptr.
    EXPECT_EQ(***r, 1);
  }
  EXPECT_EQ(maker.attempts.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  // try_set on a filled cell returns false.
  EXPECT_FALSE(cell.try_set(std::make_shared<int>(9)));
}

TEST(OnceCell, RetriesAfterAFailedInitialisation) {
  Runtime rt(options(2));
  OnceCell<std::shared_ptr<int>> cell;
  Maker maker;
  // Attempt 1 fails. The error passes through unchanged, and the cell stays empty rather than
  // caching the failure.
  maker.fail_first = 1;
  auto first = rt.block_on(get_value(cell, maker));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no device");
  EXPECT_EQ(cell.get(), nullptr);
  auto second = rt.block_on(get_value(cell, maker));
  ASSERT_TRUE(second);
  // The second call runs the initialiser again: attempt 2 succeeds, so the value is 2.
  EXPECT_EQ(**second, 2);
  EXPECT_EQ(maker.attempts.load(), 2);
}

// ---- watch ------------------------------------------------------------------------------------

template <class T>
Task<std::vector<T>> watch_until_closed(watch::Receiver<T> rx) {
  std::vector<T> seen;
  for (;;) {
    // changed() gives false once every sender is gone. After true, value() reads the current
    // value.
    bool changed = co_await rx.changed();
    if (!changed) break;
    seen.push_back(rx.value());
  }
  co_return seen;
}

TEST(Watch, ReceiversSeeTheNewestValueAndLearnWhenTheLastSenderIsGone) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(2, clock));
  auto [tx, rx] = watch::channel<int>(0);
  // The initial value of a fresh channel already counts as seen.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  // Returns the value and clears has_changed.
  EXPECT_EQ(rx.value_and_mark_seen(), 1);

  auto sub = tx.subscribe();  // 1 counts as seen
  auto h = rt.spawn(watch_until_closed<int>(sub));
  // Copying the sender adds a second sender, so the channel stays open after tx goes.
  auto second_sender = tx;
  tx.send(2);
  auto& sender = tx;  // lambdas may not capture structured bindings in clang 14
  // The count reaches 3 once the task's parameter, a copy of sub, exists beside rx and sub.
  // is_finished covers a task that has already ended.
  ASSERT_TRUE(eventually([&] { return h.is_finished() || sender.receiver_count() >= 3; }));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // one sender is still there
  second_sender.send(3);
  { auto gone = std::move(second_sender); }
  // Dropping the last sender closes the channel for every receiver.
  EXPECT_TRUE(rx.is_closed());
  auto seen = h.wait();
  ASSERT_TRUE(seen);
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back(), 3);  // intermediate values may be skipped, never the newest
  // The values seen must be strictly increasing, so the receiver may skip 2 but never sees a value
  // twice or out of order.
  for (std::size_t i = 1; i < seen->size(); ++i) EXPECT_LT((*seen)[i - 1], (*seen)[i]);
  // The closed channel still holds the last value sent.
  EXPECT_EQ(rx.value(), 3);
}

TEST(Watch, AChannelWhoseSenderIsGoneReportsClosedAtOnce) {
  Runtime rt(options(1));
  auto [tx, rx] = watch::channel<std::string>("a");
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  // changed() on a closed channel returns false at once, so nothing is collected even though the
  // channel holds "a".
  auto seen = rt.block_on(watch_until_closed(std::move(rx)));
  EXPECT_TRUE(seen.empty());
}

// ---- one-shot ---------------------------------------------------------------------------------

Task<tl::expected<std::string, Error>> receive(oneshot::Receiver<std::string> rx) {
  // Awaiting the receiver gives the value or an Error.
  co_return co_await rx;
}

TEST(Oneshot, DeliversTheValueOrReportsASenderThatWentWithoutSending) {
  Runtime rt(options(2));
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto h = rt.spawn(receive(std::move(rx)));
    // Sends from a plain thread, not a worker. send returns true while the receiver is alive.
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("frame")); });
    sender.join();
    // wait() wraps the task's own expected, so value() unwraps the inner one.
    EXPECT_EQ(h.wait()->value(), "frame");
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto h = rt.spawn(receive(std::move(rx)));
    { auto gone = std::move(tx); }
    // A sender dropped without sending resolves the receiver with kClosed instead of leaving it
    // waiting.
    auto r = h.wait();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), Error::Kind::kClosed);
  }
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    { auto gone = std::move(rx); }
    // Dropping the receiver closes the channel for the sender, and send then returns false.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("dropped"));
  }
}

// ---- mpsc -------------------------------------------------------------------------------------

Task<> produce(mpsc::Sender<int> tx, int from, int count) {
  // With capacity 2, send suspends while the channel is full. It returns true while the receiver
  // exists.
  for (int i = from; i < from + count; ++i) EXPECT_TRUE(co_await tx.send(i));
}

Task<std::vector<int>> drain(mpsc::Receiver<int> rx) {
  std::vector<int> out;
  for (;;) {
    // recv yields empty only after all senders are gone and the buffer is drained.
    auto v = co_await rx.recv();
    if (!v) break;
    out.push_back(*v);
  }
  co_return out;
}

// Four producers each send 200 values from p*1000. A capacity of 2 keeps them suspending on send
// throughout.
TEST(Mpsc, BoundedChannelCarriesEveryValueOfEveryProducerInItsOrder) {
  Runtime rt(options(4));
  auto [tx, rx] = mpsc::channel<int>(2);
  auto consumer = rt.spawn(drain(std::move(rx)));
  std::vector<JoinHandle<void>> producers;
  // Each producer holds a copy of tx, so the channel stays open until the last producer ends and
  // the local tx is dropped.
  for (int p = 0; p < 4; ++p) producers.push_back(rt.spawn(produce(tx, p * 1000, 200)));
  { auto gone = std::move(tx); }
  for (auto& p : producers) EXPECT_TRUE(p.wait());
  auto got = consumer.wait();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 800u);
  std::vector<int> last(4, -1);
  for (int v : *got) {
    // v / 1000 recovers the producer: 2150 belongs to producer 2. Each producer's values must
    // arrive in increasing order.
    EXPECT_GT(v, last[v / 1000]);
    last[v / 1000] = v;
  }
}

TEST(Mpsc, TrySendAndClosing) {
  Runtime rt(options(1));
  auto [tx, rx] = mpsc::channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a"));
  // Capacity 1 already holds "a".
  EXPECT_FALSE(tx.try_send("b"));  // full
  EXPECT_EQ(rx.try_recv(), "a");
  // try_recv returns nullopt on an empty channel instead of waiting.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.try_send("c"));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // try_send fails once the receiver is gone.
  EXPECT_FALSE(tx.try_send("d"));
}

// ---- joins ------------------------------------------------------------------------------------

Task<int> value_after(Duration d, int v) {
  // Sleeps on the runtime's clock, which is the DrivenClock when one is given.
  co_await sleep_for(d);
  co_return v;
}

Task<int> fail_after(Duration d) {
  co_await sleep_for(d);
  // The exception escapes the task. A join reports it as an Error whose message has a "task
  // failed: " prefix.
  throw std::runtime_error("page 3 failed");
}

// Holds a permit until it is cancelled; records whether it ran to the end.
Task<int> hold_permit(Semaphore& sem, std::atomic<int>& finished) {
  // The permit lives in the frame, so destroying the frame on cancellation returns it. finished
  // rises only if the hour passes.
  auto permit = co_await sem.acquire();
  co_await sleep_for(1h);
  ++finished;
  co_return 0;
}

TEST(Join, JoinAllYieldsResultsInOrder) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(4, clock));
  std::vector<Task<int>> tasks;
  tasks.push_back(value_after(3s, 1));
  tasks.push_back(value_after(1s, 2));
  tasks.push_back(value_after(2s, 3));
  auto h = rt.spawn(join_all(std::move(tasks)));
  // All three sleeps must be registered before advancing, or a sleep that starts after the advance
  // would never fire.
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  // One 3s advance wakes all three. The results follow the vector's order {1,2,3}, not the order
  // of completion 2,3,1.
  clock->advance(3s);
  EXPECT_EQ(h.wait().value(), (std::vector<int>{1, 2, 3}));
  // An empty vector yields an empty result without suspending on anything.
  EXPECT_EQ(rt.block_on(join_all(std::vector<Task<int>>{})), std::vector<int>{});
}

TEST(Join, AFailedTaskCancelsItsSiblingsAndTheirPermitsAreBack) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(4, clock));
  Semaphore sem(2);
  std::atomic<int> finished{0};
  std::vector<Task<int>> tasks;
  tasks.push_back(hold_permit(sem, finished));
  tasks.push_back(fail_after(1s));
  tasks.push_back(hold_permit(sem, finished));
  auto h = rt.spawn(join_all(std::move(tasks)));
  // Three sleepers: the two hour-long permit holders and the one-second failure.
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  EXPECT_EQ(sem.available(), 0u);
  clock->advance(1s);
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "task failed: page 3 failed");
  // join_all returned only after the siblings were gone.
  EXPECT_EQ(sem.available(), 2u);
  // No sleepers remain, so the hour-long timers were removed rather than left pending.
  EXPECT_EQ(clock->sleepers(), 0u);
  // Neither sibling reached its end: both were cancelled.
  EXPECT_EQ(finished.load(), 0);
}

// Reports failure as a value rather than an exception.
Task<tl::expected<int, std::string>> checked(Duration d, int v) {
  co_await sleep_for(d);
  if (v < 0) co_return tl::make_unexpected(std::string("negative"));
  co_return v;
}

TEST(Join, TryJoinAllReturnsTheFirstErrorAndCancelsTheRest) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(4, clock));
  std::vector<Task<tl::expected<int, std::string>>> tasks;
  tasks.push_back(checked(1s, 1));
  tasks.push_back(checked(2s, -1));
  tasks.push_back(checked(1h, 3));
  auto h = rt.spawn(try_join_all(std::move(tasks)));
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  // After 2s, task 0 has produced 1 and task 1 has failed. Task 2 is still asleep and must be
  // cancelled.
  clock->advance(2s);
  auto r = h.wait();
  // The outer expected is the handle's result. The inner one is try_join_all's, carrying the first
  // error.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "negative");
  EXPECT_EQ(clock->sleepers(), 0u);

  std::vector<Task<tl::expected<int, std::string>>> good;
  good.push_back(checked(0s, 4));
  good.push_back(checked(0s, 5));
  // Zero-length sleeps finish without advancing the clock, and the values keep their order.
  EXPECT_EQ(rt.block_on(try_join_all(std::move(good))).value(), (std::vector<int>{4, 5}));
}

// ---- cancelling the task that awaits a join ----------------------------------------------------

// What a reader started by a join saw, and when the frame of the task awaiting the join went.
struct Spin {
  // Set when the reader starts.
  std::atomic<bool> started{false};
  // Set by the test to end the spin.
  std::atomic<bool> release{false};
  // Set by FrameWitness's destructor.
  std::atomic<bool> awaiter_frame_gone{false};
  // True means the reader read `v` after the awaiter's frame was destroyed.
  std::atomic<bool> read_after_frame_gone{false};
  // The value the reader saw.
  std::atomic<int> seen{0};
};

// Spins without suspending until released, then reads `v`, which lives in the awaiter's frame.
Task<int> spin_then_read(const int& v, Spin& s) {
  s.started = true;
  while (!s.release) std::this_thread::yield();
  // Recorded before reading `v`, so it shows whether that read happened after the frame was gone.
  s.read_after_frame_gone = s.awaiter_frame_gone.load();
  s.seen = v;
  co_return v;
}

Task<tl::expected<int, std::string>> checked_read(const int& v, Spin& s) {
  // Wraps the reader in an expected-returning task for try_join_all.
  int r = co_await spin_then_read(v, s);
  co_return r;
}

// Marks the moment the frame that holds it is destroyed.
class FrameWitness {
 public:
  explicit FrameWitness(Spin& s) : s_(s) {}
  FrameWitness(const FrameWitness&) = delete;
  FrameWitness& operator=(const FrameWitness&) = delete;
  // Runs when the frame of await_a_reader is destroyed.
  ~FrameWitness() { s_.awaiter_frame_gone = true; }

 private:
  Spin& s_;
};

Task<> sleep_an_hour() { co_await sleep_for(1h); }

enum class Wait { kJoinAll, kTryJoinAll, kSelect };

Task<> await_a_reader(Spin& s, Wait how) {
  FrameWitness witness(s);
  // Passed by reference to the child task, which reads it from this frame.
  int value = 42;
  if (how == Wait::kJoinAll) {
    std::vector<Task<int>> tasks;
    tasks.push_back(spin_then_read(value, s));
    co_await join_all(std::move(tasks));
  } else if (how == Wait::kTryJoinAll) {
    std::vector<Task<tl::expected<int, std::string>>> tasks;
    tasks.push_back(checked_read(value, s));
    co_await try_join_all(std::move(tasks));
  } else {
    // The hour-long sleep runs on the real clock, so the reader is the only branch that can end.
    co_await select(spin_then_read(value, s), sleep_an_hour());
  }
}

// Two workers: one is held by the spinning reader, the other handles the cancel.
TEST(Join, CancellingTheAwaiterKeepsItsFrameUntilTheTasksItStartedAreGone) {
  for (Wait how : {Wait::kJoinAll, Wait::kTryJoinAll, Wait::kSelect}) {
    SCOPED_TRACE(static_cast<int>(how));
    Runtime rt(options(2));
    Spin s;
    auto h = rt.spawn(await_a_reader(s, how));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    // Cancels while the child is still spinning on the other worker.
    h.cancel();
    // Time for a frame destroyed too early to go.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.awaiter_frame_gone.load());
    // The handle cannot finish while a task the awaiter started still runs.
    EXPECT_FALSE(h.is_finished());
    // The child reads 42 and ends. Only then may the awaiter's frame be destroyed.
    s.release = true;
    auto r = h.wait();
    ASSERT_FALSE(r);
    // The result is still kCancelled, although the child completed.
    EXPECT_EQ(r.error().kind(), Error::Kind::kCancelled);
    EXPECT_FALSE(s.read_after_frame_gone.load());
    EXPECT_EQ(s.seen.load(), 42);
    EXPECT_TRUE(s.awaiter_frame_gone.load());
  }
}

// ---- select and timeout -----------------------------------------------------------------------

Task<> take_permit(Semaphore& s) {
  auto permit = co_await s.acquire();
  // forget keeps the permit from being returned, so the count stays consumed.
  permit.forget();
}

Task<int> locked_work(AsyncMutex& m, Duration d) {
  // The guard is held across the sleep, so cancelling this task drops it.
  auto guard = co_await m.lock();
  co_await sleep_for(d);
  co_return 7;
}

TEST(Select, TheFirstToEndWinsAndTheOtherIsCancelled) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(4, clock));
  // With zero permits, take_permit waits until add_permits.
  Semaphore superseded(0);
  AsyncMutex m;
  auto h = rt.spawn(select(take_permit(superseded), locked_work(m, 1h)));
  // One sleeper means locked_work has the lock and is asleep.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(m.is_locked());
  superseded.add_permits(1);
  auto r = h.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index(), 0u);
  EXPECT_FALSE(m.is_locked());  // the work was dropped with its guard

  // The permit added before was forgotten, so branch 0 waits forever and branch 1 wins after 1s.
  auto work = rt.spawn(select(take_permit(superseded), locked_work(m, 1s)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  auto w = work.wait();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->index(), 1u);
  // Index 1 holds locked_work's 7.
  EXPECT_EQ(std::get<1>(*w), 7);
}

Task<int> ready(int v) { co_return v; }

TEST(Select, WhenBothHaveEndedTheFirstWins) {
  Runtime rt(options(1));  // one worker: both branches end before the race is decided
  for (int i = 0; i < 20; ++i) {
    auto r = rt.block_on(select(ready(1), ready(2)));
    // Both branches are already finished, and the tie goes to index 0 in every one of the 20
    // rounds.
    EXPECT_EQ(r.index(), 0u);
  }
}

TEST(Timeout, ExpiresOnTheDrivenClockAndCancelsTheTask) {
  auto clock = std::make_shared<DrivenClock>();
  Runtime rt(options(2, clock));
  AsyncMutex m;
  auto late = rt.spawn(timeout(5s, locked_work(m, 10s)));
  // Two sleepers: the timeout's own timer and the work's 10s sleep.
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // The 5s timer fires before the work's 10s sleep ends.
  clock->advance(5s);
  auto r = late.wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), Error::Kind::kTimedOut);
  // The cancelled work dropped its guard.
  EXPECT_FALSE(m.is_locked());

  auto in_time = rt.spawn(timeout(5s, value_after(1s, 9)));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // The work ends at 1s.
  clock->advance(1s);
  EXPECT_EQ(in_time.wait()->value(), 9);
  // The timer is removed once the work wins, and it does not linger.
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tovana::runtime
