/*
 * Checks PageFrameCache, which holds at most eight frames keyed by page and revision. Each get and
 * each insert advances a tick and stamps the entry it touches with it as last_used. A ninth
 * distinct key evicts the entry with the oldest stamp, and the last entry moves into the freed
 * slot. Inserting an existing key replaces its frame in place.
 */
#include "desktop/page_frame_cache.hpp"

#include "fake_source.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovana::desktop {
namespace {

using testing::frame_of;

scene::EntityId page(std::uint32_t n) {
  return scene::testing::eid(n);
}

// get also advances the tick and refreshes the entry it finds, so every call to holds changes
// which entry is evicted next.
bool holds(PageFrameCache& cache, std::uint32_t n, std::uint64_t revision = 1) {
  return cache.get(page(n), storage::Revision(revision)).has_value();
}

TEST(PageFrameCache, NinthInsertEvictsTheLeastRecentlyUsed) {
  PageFrameCache cache;
  for (std::uint32_t n = 1; n <= 8; ++n)
    cache.insert(frame_of(page(n), 1));
  EXPECT_EQ(cache.size(), 8u);
  cache.insert(frame_of(page(9), 1));
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(holds(cache, 1));
  for (std::uint32_t n = 2; n <= 9; ++n)
    EXPECT_TRUE(holds(cache, n)) << n;
}

TEST(PageFrameCache, AnEntryReadJustBeforeSurvivesInsteadOfAnOlderUnreadOne) {
  PageFrameCache cache;
  for (std::uint32_t n = 1; n <= 8; ++n)
    cache.insert(frame_of(page(n), 1));
  ASSERT_TRUE(holds(cache, 1));  // page 1 is now the most recent, page 2 the oldest
  cache.insert(frame_of(page(9), 1));
  EXPECT_TRUE(holds(cache, 1));
  EXPECT_FALSE(holds(cache, 2));
  // The evicted entry's place is taken by the last one, so storage order is not insertion order.
  std::vector<scene::EntityId> order;
  for (const auto& entry : cache.entries())
    order.push_back(entry.page);
  // Pages 1 to 8 sit in slots 0 to 7; page 2 in slot 1 is evicted and page 9, appended last, moves
  // into that slot.
  EXPECT_EQ(order[1], page(9));
}

TEST(PageFrameCache, TheKeyIsPageAndRevision) {
  PageFrameCache cache;
  cache.insert(frame_of(page(1), 4));
  EXPECT_TRUE(holds(cache, 1, 4));
  EXPECT_FALSE(holds(cache, 1, 5));
  EXPECT_FALSE(holds(cache, 2, 4));
}

TEST(PageFrameCache, InsertingTheSameKeyReplacesTheFrameAndRefreshesTheEntry) {
  PageFrameCache cache;
  for (std::uint32_t n = 1; n <= 8; ++n)
    cache.insert(frame_of(page(n), 1));
  const renderer::Frame replacement = frame_of(page(1), 1);
  cache.insert(replacement);
  EXPECT_EQ(cache.size(), 8u);
  auto got = cache.get(page(1), storage::Revision(1));
  ASSERT_TRUE(got);
  // Comparing addresses shows the cache keeps the replacement's shared data, not a copy.
  EXPECT_EQ(&got->data(), &replacement.data());
  cache.insert(frame_of(page(9), 1));  // evicts page 2, not the refreshed page 1
  EXPECT_TRUE(holds(cache, 1));
  EXPECT_FALSE(holds(cache, 2));
}

TEST(PageFrameCache, EveryGetAndInsertAdvancesTheTick) {
  PageFrameCache cache;
  // A miss still advances the tick, to 1; the insert then takes it to 2 and stamps its entry with
  // 2.
  EXPECT_FALSE(cache.get(page(1), storage::Revision(1)));
  EXPECT_EQ(cache.tick(), 1u);
  cache.insert(frame_of(page(1), 1));
  EXPECT_EQ(cache.tick(), 2u);
  EXPECT_EQ(cache.entries()[0].last_used, 2u);
}

TEST(PageFrameCache, ClearKeepsTheTickAndResetStartsAfresh) {
  PageFrameCache cache;
  cache.insert(frame_of(page(1), 1));
  cache.insert(frame_of(page(2), 1));
  // clear drops the entries but keeps the tick at 2; reset drops both.
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.tick(), 2u);
  cache.insert(frame_of(page(1), 1));
  cache.reset();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.tick(), 0u);
}

TEST(PageFrameCache, AHandedOutFrameOutlivesItsEntry) {
  PageFrameCache cache;
  cache.insert(frame_of(page(1), 7));
  auto got = cache.get(page(1), storage::Revision(7));
  // The returned frame shares its data, so it stays valid after the cache is reset.
  cache.reset();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->revision, 7u);
  EXPECT_EQ((*got)->page, page(1));
}

}  // namespace
}  // namespace tovana::desktop
