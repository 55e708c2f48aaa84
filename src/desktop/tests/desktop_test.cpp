/*
 * Drives Desktop through a fixture whose fake source records each rendering request and answers it
 * either at once or when a test says, so a test can stop a rendering midway and interleave other
 * requests. The cases check how preparation numbers let a newer request supersede an older one,
 * when the generation moves, what the page frame cache keeps across shows, synchronizations,
 * previews, clears and edition changes, how a rasterizer is made, and how memory is counted.
 */
#include "desktop/desktop.hpp"

#include "fake_source.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovana::desktop {
namespace {

using testing::frame_of;
using testing::SourceCall;

// Zero is the generation before anything was installed, so wrapping past the maximum lands on 1.
TEST(Generation, SkipsZeroWhenItWraps) {
  EXPECT_EQ(next_generation(0), 1u);
  EXPECT_EQ(next_generation(41), 42u);
  EXPECT_EQ(next_generation(std::numeric_limits<std::uint64_t>::max()), 1u);
}

class DesktopTest : public testing::DesktopFixture {
 protected:
  const scene::EntityId page_a_ = scene::testing::eid(1);
  const scene::EntityId page_b_ = scene::testing::eid(2);

  // The shown page and revision, or none.
  std::optional<std::pair<scene::EntityId, std::uint64_t>> shown() const {
    const CanvasView view = desktop_.canvas();
    if (!view.frame) return std::nullopt;
    return std::make_pair((*view.frame)->page, (*view.frame)->revision);
  }
  std::uint64_t generation() const { return desktop_.canvas().generation; }
  std::size_t cached() const {
    return desktop_.with_page_frames([](const PageFrameCache& c) { return c.size(); });
  }
  // Goes through get, so a check advances the cache's tick and counts as a use of the entry it
  // finds, which can change what is evicted next.
  bool is_cached(const scene::EntityId& page, std::uint64_t revision) {
    return desktop_
        .with_page_frames(
            [&](PageFrameCache& c) { return c.get(page, storage::Revision(revision)); })
        .has_value();
  }

  // Shows the page with every rendering answered at once.
  bool show(const scene::Snapshot& snapshot, std::optional<scene::EntityId> page) {
    // Switched on only around this call, so renderings asked for in later steps wait for the test
    // to answer them.
    source_->answer_at_once = true;
    auto shown = rt_.block_on(desktop_.show_page(snapshot, page));
    source_->answer_at_once = false;
    EXPECT_TRUE(shown.has_value()) << shown.error().text();
    return shown.value_or(false);
  }

  // The commit's base revision is what synchronize compares with the shown revision to choose an
  // update over a full rendering.
  static scene::Commit commit(const scene::Snapshot& after, std::uint64_t base) {
    return scene::Commit(scene::Change(storage::Revision(base), after.revision()), after,
                         after.revision());
  }
};

TEST_F(DesktopTest, StartsWithNothingShownAndTheFirstInstallIsGenerationOne) {
  const CanvasView view = desktop_.canvas();
  EXPECT_EQ(view.generation, 0u);
  EXPECT_FALSE(view.frame);
  EXPECT_EQ(view.preparation, 0u);
  EXPECT_FALSE(view.uncached);
  EXPECT_EQ(desktop_.edition().text(), "en");

  EXPECT_TRUE(show(at(3), page_a_));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{3}));
  EXPECT_TRUE(is_cached(page_a_, 3));
  // The first show renders exactly once, in the edition the desktop starts with.
  ASSERT_EQ(source_->call_count(), 1u);
  EXPECT_EQ(source_->call(0).language, "en");
}

TEST_F(DesktopTest, OfTwoQuickShowsOnlyTheSecondIsInstalled) {
  const scene::Snapshot snapshot = at(3);
  auto body = [&]() -> runtime::Task<> {
    auto first = runtime::spawn(desktop_.show_page(snapshot, page_a_));
    co_await source_->calls_made(1);  // the first holds the show lock and renders
    auto second = runtime::spawn(desktop_.show_page(snapshot, page_b_));
    // The second's request supersedes the first, which drops its rendering and lets the show
    // lock go without an answer from its gate.
    co_await source_->calls_made(2);
    EXPECT_EQ(source_->call(1).page, page_b_);
    // The superseded show returns a value, false, not an error; its rendering can no longer be
    // answered, and nothing has been installed yet.
    auto first_result = co_await first;
    EXPECT_TRUE(first_result.has_value());
    EXPECT_FALSE(first_result.value_or(true));
    EXPECT_FALSE(source_->answer_with_frame(0)) << "the first rendering was not dropped";
    EXPECT_EQ(generation(), 0u);
    EXPECT_TRUE(source_->answer_with_frame(1));
    auto second_result = co_await second;
    EXPECT_TRUE(second_result.value_or(false));
  };
  rt_.block_on(body());
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(shown(), std::make_pair(page_b_, std::uint64_t{3}));
  // The dropped rendering left nothing in the cache either.
  EXPECT_FALSE(is_cached(page_a_, 3));
}

TEST_F(DesktopTest, AShowThatWaitsForTheLockIsSupersededBeforeItRenders) {
  const scene::Snapshot snapshot = at(3);
  auto body = [&]() -> runtime::Task<> {
    // Hold the show lock so that both requests are made before either can look at the canvas.
    auto guard = co_await desktop_.lock_show();
    auto second = runtime::spawn(desktop_.show_page(snapshot, page_b_));
    // Each wait lets the show just spawned make its request before the next step, so the third's
    // request supersedes the second's while both still queue behind the lock.
    co_await desktop_.preparation_superseded(0);
    auto third = runtime::spawn(desktop_.show_page(snapshot, page_a_));
    co_await desktop_.preparation_superseded(1);
    guard.unlock();
    auto second_result = co_await second;
    // The second gives up without rendering: the only rendering asked for is the third's page.
    EXPECT_FALSE(second_result.value_or(true));
    co_await source_->calls_made(1);
    EXPECT_EQ(source_->call(0).page, page_a_);
    EXPECT_TRUE(source_->answer_with_frame(0));
    auto third_result = co_await third;
    EXPECT_TRUE(third_result.value_or(false));
  };
  rt_.block_on(body());
  EXPECT_EQ(source_->call_count(), 1u);
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{3}));
}

TEST_F(DesktopTest, ShowingTheSamePageAndRevisionAgainIsACacheHitThatMovesTheGeneration) {
  const scene::Snapshot snapshot = at(3);
  ASSERT_TRUE(show(snapshot, page_a_));
  const renderer::Frame first = *desktop_.canvas().frame;
  ASSERT_TRUE(show(snapshot, page_a_));
  // Same page and revision: no new rendering, yet the generation moves, and the installed frame
  // shares its data with the first one.
  EXPECT_EQ(source_->call_count(), 1u);
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(&desktop_.canvas().frame->data(), &first.data());

  // Flipping back to a page shown a moment ago needs no rendering either.
  ASSERT_TRUE(show(snapshot, page_b_));
  // Page a is still in the cache after page b, well within kCapacity, so flipping back renders
  // nothing.
  ASSERT_TRUE(show(snapshot, page_a_));
  EXPECT_EQ(source_->call_count(), 2u);
  EXPECT_EQ(generation(), 4u);
}

TEST_F(DesktopTest, ShowingNoPageOrClearingEmptiesTheSlotAndTheCache) {
  ASSERT_TRUE(show(at(3), page_a_));
  ASSERT_TRUE(show(at(3), page_b_));
  EXPECT_TRUE(show(at(3), std::nullopt));
  EXPECT_FALSE(shown());
  // Emptying the slot is an installation too, so the generation reaches 3, the cache empties and
  // the source's discard count goes up once.
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(source_->discards(), 1u);
  // The cache's tick runs on after a clear.
  EXPECT_GT(desktop_.with_page_frames([](const PageFrameCache& c) { return c.tick(); }), 0u);

  ASSERT_TRUE(show(at(4), page_a_));
  rt_.block_on(desktop_.clear());
  EXPECT_FALSE(shown());
  // A clear likewise moves the generation, empties the cache and counts one more discard.
  EXPECT_EQ(generation(), 5u);
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(source_->discards(), 2u);
}

TEST_F(DesktopTest, ClearingSupersedesARenderingInFlight) {
  ASSERT_TRUE(show(at(3), page_a_));
  const scene::Snapshot later = at(4);
  auto body = [&]() -> runtime::Task<> {
    auto synced = runtime::spawn(desktop_.synchronize(later, commit(later, 3), page_a_));
    // The second call is the synchronize's rendering, still unanswered when the clear comes.
    co_await source_->calls_made(2);
    co_await desktop_.clear();
    auto result = co_await synced;
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result.value_or(true));
    EXPECT_FALSE(source_->answer_with_frame(1));
  };
  rt_.block_on(body());
  EXPECT_FALSE(shown());
  // Generation 2 is the clear's installation; the synchronize returned false and its frame could
  // no longer be answered.
  EXPECT_EQ(generation(), 2u);
  EXPECT_EQ(cached(), 0u);
}

TEST_F(DesktopTest, AStaleInstallationIsRefused) {
  // request_preparation starts a new number on each call, while background_request hands out the
  // current one; an installation succeeds only with the current number.
  const std::uint64_t old = desktop_.request_preparation();
  const std::uint64_t current = desktop_.request_preparation();
  EXPECT_FALSE(desktop_.is_current_preparation(old));
  EXPECT_FALSE(desktop_.replace_frame_if_current(old, frame_of(page_a_, 3)));
  EXPECT_EQ(generation(), 0u);
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(desktop_.background_request(), current);
  EXPECT_EQ(desktop_.background_request(), current);  // hands out, never starts
  EXPECT_TRUE(desktop_.replace_frame_if_current(current, frame_of(page_a_, 3)));
  EXPECT_EQ(generation(), 1u);
}

TEST_F(DesktopTest, SupersessionIsSeenBeforeAFinishedResult) {
  // Both the work and the supersession have completed when the race is decided: the supersession
  // wins, and the work's output is dropped.
  auto body = [&]() -> runtime::Task<> {
    const std::uint64_t p = desktop_.request_preparation();
    desktop_.request_preparation();
    auto work = []() -> runtime::Task<int> { co_return 7; };
    // p was superseded by the second request before the race, so the finished work's 7 is dropped.
    auto raced = co_await desktop_.await_preparation(p, work());
    EXPECT_FALSE(raced);
    // The current number, not superseded, lets the same work's result through.
    const std::uint64_t q = desktop_.background_request();
    auto won = co_await desktop_.await_preparation(q, work());
    EXPECT_EQ(won, std::optional<int>(7));
  };
  rt_.block_on(body());
}

TEST_F(DesktopTest, SynchronizeUpdatesWhenTheCommitLeadsStraightFromTheShownFrame) {
  ASSERT_TRUE(show(at(3), page_a_));
  const scene::Snapshot after = at(4);
  source_->answer_at_once = true;
  auto synced = rt_.block_on(desktop_.synchronize(after, commit(after, 3), page_a_));
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(*synced);
  ASSERT_EQ(source_->call_count(), 2u);
  // The commit's base 3 equals the shown revision, so the page is updated rather than rendered
  // anew.
  EXPECT_EQ(source_->call(1).kind, SourceCall::Kind::kUpdate);
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{4}));
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(is_cached(page_a_, 4));

  // A commit from another base than the shown revision renders the page in full.
  const scene::Snapshot later = at(6);
  // Base 5 against a shown revision of 4, so the update path does not apply.
  synced = rt_.block_on(desktop_.synchronize(later, commit(later, 5), page_a_));
  EXPECT_TRUE(synced.value_or(false));
  ASSERT_EQ(source_->call_count(), 3u);
  EXPECT_EQ(source_->call(2).kind, SourceCall::Kind::kRender);
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{6}));
}

TEST_F(DesktopTest, SynchronizeWithASnapshotThatIsNotNewerDoesNothing) {
  ASSERT_TRUE(show(at(5), page_a_));
  // Revisions equal to and older than the shown one both return false with no rendering and no new
  // generation.
  for (std::uint64_t revision : {5u, 4u}) {
    const scene::Snapshot snapshot = at(revision);
    auto synced = rt_.block_on(desktop_.synchronize(snapshot, commit(snapshot, 3), page_a_));
    ASSERT_TRUE(synced.has_value());
    EXPECT_FALSE(*synced) << revision;
  }
  EXPECT_EQ(source_->call_count(), 1u);
  EXPECT_EQ(generation(), 1u);
}

TEST_F(DesktopTest, ARenderErrorInSynchronizeKeepsTheShownFrame) {
  ASSERT_TRUE(show(at(3), page_a_));
  const scene::Snapshot after = at(4);
  auto body = [&]() -> runtime::Task<expected<bool, Error>> {
    auto synced = runtime::spawn(desktop_.synchronize(after, commit(after, 3), page_a_));
    co_await source_->calls_made(2);
    // The rendering fails; the error comes back as the result, and the shown frame, the generation
    // and the cache stay as they were.
    source_->answer(1, make_unexpected(renderer::Error::invalid_input("broken page")));
    auto result = co_await synced;
    co_return result;
  };
  auto synced = rt_.block_on(body());
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().text(), "invalid renderer input: broken page");
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{3}));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(cached(), 1u);
}

TEST_F(DesktopTest, SynchronizeForAnotherPageOrNoPageShowsAfresh) {
  ASSERT_TRUE(show(at(3), page_a_));
  const scene::Snapshot after = at(4);
  source_->answer_at_once = true;
  // Another page than the one shown takes a full rendering at the snapshot's revision.
  auto synced = rt_.block_on(desktop_.synchronize(after, commit(after, 3), page_b_));
  EXPECT_TRUE(synced.value_or(false));
  EXPECT_EQ(source_->call(1).kind, SourceCall::Kind::kRender);
  EXPECT_EQ(shown(), std::make_pair(page_b_, std::uint64_t{4}));

  synced = rt_.block_on(desktop_.synchronize(after, commit(after, 3), std::nullopt));
  EXPECT_TRUE(synced.value_or(false));
  EXPECT_FALSE(shown());
  // No page empties the slot, which counts as an installation.
  EXPECT_EQ(generation(), 3u);

  // Nothing shown and no page: the empty slot is installed again, but the answer is false.
  synced = rt_.block_on(desktop_.synchronize(after, commit(after, 3), std::nullopt));
  ASSERT_TRUE(synced.has_value());
  EXPECT_FALSE(*synced);
  EXPECT_EQ(generation(), 4u);

  // Nothing shown and a page: a full show.
  synced = rt_.block_on(desktop_.synchronize(after, commit(after, 3), page_a_));
  EXPECT_TRUE(synced.value_or(false));
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{4}));
}

TEST_F(DesktopTest, APreviewIsShownButNotCachedAndSynchronizeReplacesIt) {
  ASSERT_TRUE(show(at(3), page_a_));
  source_->answer_at_once = true;
  auto previewed = rt_.block_on(desktop_.preview(at(3), page_a_));
  EXPECT_TRUE(previewed.value_or(false));
  const renderer::Frame preview = *desktop_.canvas().frame;
  // The preview is installed with uncached set, while the cache keeps the committed frame for
  // revision 3, a different frame.
  EXPECT_TRUE(desktop_.canvas().uncached);
  EXPECT_EQ(generation(), 2u);
  ASSERT_EQ(source_->call_count(), 2u);
  auto cached_frame = desktop_.with_page_frames(
      [&](PageFrameCache& c) { return c.get(page_a_, storage::Revision(3)); });
  ASSERT_TRUE(cached_frame);
  EXPECT_NE(&cached_frame->data(), &preview.data());

  // Same revision as the preview: still the committed frame comes back, from the cache.
  const scene::Snapshot same = at(3);
  // A commit to the preview's revision brings back the committed frame from the cache with no
  // rendering and clears uncached.
  auto synced = rt_.block_on(desktop_.synchronize(same, commit(same, 2), page_a_));
  EXPECT_TRUE(synced.value_or(false));
  EXPECT_EQ(source_->call_count(), 2u);
  EXPECT_FALSE(desktop_.canvas().uncached);
  EXPECT_EQ(&desktop_.canvas().frame->data(), &cached_frame->data());
  EXPECT_EQ(generation(), 3u);
}

TEST_F(DesktopTest, AnotherEditionResetsTheCache) {
  ASSERT_TRUE(show(at(3), page_a_));
  // Setting the same edition leaves the cache alone; another edition resets it, tick included,
  // unlike a clear.
  desktop_.set_edition(scene::testing::lang("en"));
  EXPECT_EQ(cached(), 1u);
  desktop_.set_edition(scene::testing::lang("fr"));
  EXPECT_EQ(cached(), 0u);
  EXPECT_EQ(desktop_.with_page_frames([](const PageFrameCache& c) { return c.tick(); }), 0u);
  EXPECT_EQ(desktop_.edition().text(), "fr");
  // The shown frame stays until the page is shown again, which renders it in the new edition.
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{3}));
  // The edition change by itself installs nothing.
  EXPECT_EQ(generation(), 1u);
  ASSERT_TRUE(show(at(3), page_a_));
  ASSERT_EQ(source_->call_count(), 2u);
  EXPECT_EQ(source_->call(1).language, "fr");
  EXPECT_TRUE(is_cached(page_a_, 3));
}

TEST_F(DesktopTest, AFrameOfTheOldEditionIsNotCachedAfterTheEditionChanged) {
  const scene::Snapshot snapshot = at(3);
  auto body = [&]() -> runtime::Task<> {
    auto shown = runtime::spawn(desktop_.show_page(snapshot, page_a_));
    co_await source_->calls_made(1);
    EXPECT_EQ(source_->call(0).language, "en");
    desktop_.set_edition(scene::testing::lang("fr"));  // while the English rendering runs
    EXPECT_TRUE(source_->answer_with_frame(0));
    auto result = co_await shown;
    EXPECT_TRUE(result.value_or(false));
  };
  rt_.block_on(body());
  // The frame is still shown, since its show was not superseded, but it is kept out of the cache
  // as a frame of the old edition.
  EXPECT_EQ(shown(), std::make_pair(page_a_, std::uint64_t{3}));
  EXPECT_EQ(cached(), 0u);
  // Showing the page again renders it in the new edition rather than finding the old one.
  ASSERT_TRUE(show(snapshot, page_a_));
  ASSERT_EQ(source_->call_count(), 2u);
  EXPECT_EQ(source_->call(1).language, "fr");
}

TEST_F(DesktopTest, AFailedRasterizerIsTriedAgainAndASuccessIsKept) {
  auto first = rt_.block_on(desktop_.rasterizer());
  // The fixture's first attempt fails; the failure is returned to the caller and not kept.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "no GPU adapter");
  EXPECT_EQ(rasterizer_attempts_, 1);

  auto made = rasterizer::native::Rasterizer::create(nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const SharedRasterizer handle(std::move(*made));
  {
    std::lock_guard lock(rasterizer_mutex_);
    // Queues the result for the fixture's next attempt.
    rasterizer_results_.push_back(handle);
  }
  // Two callers at once share one attempt and get the same handle, as the attempt count of 2
  // afterwards shows.
  auto body = [&]() -> runtime::Task<> {
    auto a = runtime::spawn(desktop_.rasterizer());
    auto b = runtime::spawn(desktop_.rasterizer());
    auto ra = co_await a;
    auto rb = co_await b;
    EXPECT_TRUE(ra.has_value() && rb.has_value());
    if (ra && rb) {
      EXPECT_EQ(ra->get(), handle.get());
      EXPECT_EQ(rb->get(), handle.get());
    }
  };
  rt_.block_on(body());
  EXPECT_EQ(rasterizer_attempts_, 2);
}

TEST_F(DesktopTest, MemoryCountsSharedResourcesOnce) {
  const std::vector<std::uint8_t> big(3u << 20, 1);
  const std::vector<std::uint8_t> other(1u << 20, 2);
  auto shared_font = rasterizer::PreparedResource::font(big);
  auto own_font = rasterizer::PreparedResource::font(other);
  const std::uint64_t p = desktop_.background_request();
  // Both installations use the same current number and both reach the cache, hence frames=2.
  ASSERT_TRUE(desktop_.replace_frame_if_current(p, frame_of(page_a_, 1, {shared_font})));
  ASSERT_TRUE(desktop_.replace_frame_if_current(p, frame_of(page_b_, 1, {shared_font, own_font})));
  // frame_resources is 4MB: the 3MB font shared by both frames counted once, plus the 1MB one.
  EXPECT_EQ(desktop_.memory(), "frames=2 frame_resources=4MB images=3/5MB nodes=7/9MB");
}

}  // namespace
}  // namespace tovana::desktop
