/*
 * Tests the shared configuration cell. A fresh cell reads its value at revision 0 and has no name
 * or file path. A write through any clone is seen by readers and subscribers of the others. The
 * watch channel closes only when the last clone drops the shared state. An update that throws
 * poisons the lock, so later reads fail.
 */
#include "config/config.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tovana::config {
namespace {

// A small runtime, enough for the single watcher task spawned in
// TheWatchClosesWhenEveryCloneIsGone.
runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 2;
  return o;
}

runtime::Task<std::vector<ConfigRevision>> watch_until_closed(
    runtime::watch::Receiver<ConfigRevision> rx) {
  std::vector<ConfigRevision> seen;
  // The co_await stays in the loop body: GCC 12 can hang on one in a loop condition (task.hpp).
  for (;;) {
    // changed() yields false once the cell's sender is gone, which ends the loop and returns every
    // revision seen so far.
    bool changed = co_await rx.changed();
    if (!changed) break;
    seen.push_back(rx.value());
  }
  co_return seen;
}

TEST(ConfigTest, FreshCellReadsItsValueAtRevisionZero) {
  auto cell = Config<std::string>::memory("a");
  auto guard = cell.read();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->value(), "a");
  EXPECT_EQ(guard->revision(), 0u);
  EXPECT_FALSE(cell.name().has_value());
  EXPECT_FALSE(cell.manager()->path().has_value());
  // A new receiver counts the current revision 0 as seen, so it reports no change.
  EXPECT_FALSE(cell.subscribe().has_changed());  // nothing to wait for yet
}

TEST(ConfigTest, WritesPublishTheNextRevision) {
  auto cell = Config<int>::memory(1);
  auto rx = cell.subscribe();
  auto clone = cell;
  // The clone shares the state with `cell`, so this write moves the shared revision from 0 to 1.
  // Both `rx` and the read through `cell` see it.
  EXPECT_EQ(clone.write(2), ConfigRevision{1});
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.value(), 1u);
  auto guard = cell.read();
  EXPECT_EQ(guard->value(), 2);
  EXPECT_EQ(guard->revision(), 1u);
}

TEST(ConfigTest, TheWatchClosesWhenEveryCloneIsGone) {
  runtime::Runtime rt(small());
  auto cell = std::make_optional(Config<int>::memory(1));
  auto clone = std::make_optional(*cell);
  auto rx = cell->subscribe();
  auto waiting = rt.spawn(watch_until_closed(rx));
  EXPECT_EQ(clone->write(5), ConfigRevision{1});
  // The sender lives in the shared State, so dropping one holder leaves the channel open.
  cell.reset();
  EXPECT_FALSE(rx.is_closed());  // a clone still holds the cell
  clone.reset();
  EXPECT_TRUE(rx.is_closed());
  auto seen = waiting.wait();
  ASSERT_TRUE(seen);
  // The watcher may run before or after the write and the close, so it records revision 1 at most
  // once.
  EXPECT_LE(seen->size(), 1u);
}

TEST(ConfigTest, AnUpdateThatThrowsPoisonsTheLock) {
  auto cell = Config<int>::memory(1);
  // update marks the cell poisoned and rethrows. The void cast discards the expected it never
  // returns.
  EXPECT_THROW((void)cell.update([](int&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto guard = cell.read();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "configuration read lock is poisoned");
}

}  // namespace
}  // namespace tovana::config
