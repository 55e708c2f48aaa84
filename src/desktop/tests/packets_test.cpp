/*
 * Checks what the Desktop serves from prepared frames. Manifest and resource bytes of the shown
 * frame are asked for by canvas generation, and those of cached frames by page and revision.
 * prepare_page prefetches into the page-frame cache without showing anything, and the shown frame
 * feeds canvas_state and transform_geometries. install stands in for a finished show: it requests
 * a preparation and replaces the frame with it, and each install moves the generation on by one.
 */
#include "desktop/canvas_state.hpp"
#include "desktop/desktop.hpp"
#include "desktop/transforms.hpp"

#include "fake_source.hpp"
#include "frames.hpp"

#include <gtest/gtest.h>

namespace tovana::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Two page ids and the id of the single text layer that layered() puts in its frames.
class PacketsTest : public testing::DesktopFixture {
 protected:
  const scene::EntityId page_a_ = scene::testing::eid(1);
  const scene::EntityId page_b_ = scene::testing::eid(2);
  const scene::EntityId text_ = scene::testing::eid(50);

  // Installs `frame` as the next preparation, as a finished show would.
  std::uint64_t install(renderer::Frame frame) {
    // The preparation is requested just before the replacement, so it is still the current one and
    // the replacement is expected to succeed.
    EXPECT_TRUE(desktop_.replace_frame_if_current(desktop_.request_preparation(), frame));
    return generation();
  }
  std::uint64_t generation() const { return desktop_.canvas().generation; }
  // Linear scan over the cache entries, matching both page and revision.
  bool is_cached(const scene::EntityId& page, std::uint64_t revision) const {
    return desktop_.with_page_frames([&](const PageFrameCache& c) {
      for (const PageFrameEntry& e : c.entries()) {
        if (e.page == page && e.revision == storage::Revision(revision)) return true;
      }
      return false;
    });
  }
  std::size_t cached() const {
    return desktop_.with_page_frames([](const PageFrameCache& c) { return c.size(); });
  }
  // One text layer with box (10, 20, 30, 40), so canvas_state reports exactly one element frame.
  renderer::Frame layered(const scene::EntityId& page, std::uint64_t revision) {
    return testing::make_frame(page, revision, {testing::text_layer(text_, {10, 20, 30, 40})});
  }
};

// Gives a fixed text for a success, so that an unexpected success still shows up as a readable
// mismatch.
template <class T>
std::string error_text(const expected<T, Error>& result) {
  return result ? std::string("(no error)") : result.error().text();
}

TEST_F(PacketsTest, ServesTheShownFrameOnlyUnderTheCurrentGeneration) {
  // With nothing installed the generation is 0; asking for generation 1, which lies ahead of the
  // current one, is refused as stale in the same way as an older one.
  EXPECT_EQ(error_text(desktop_.frame_manifest_bytes(0)), "there is no prepared canvas frame");
  EXPECT_EQ(error_text(desktop_.frame_manifest_bytes(1)),
            "canvas generation 1 is stale; current generation is 0");

  const renderer::Frame frame = layered(page_a_, 3);
  // Installing the same frame five times still moves the generation through 1 to 5.
  for (int i = 0; i < 5; ++i)
    install(frame);
  ASSERT_EQ(generation(), 5u);
  EXPECT_EQ(error_text(desktop_.frame_manifest_bytes(4)),
            "canvas generation 4 is stale; current generation is 5");

  auto bytes = desktop_.frame_manifest_bytes(5);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The served bytes decode back into the very manifest the frame's bundle produces.
  auto manifest = rasterizer::PreparedFrameManifest::decode(*bytes);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(*manifest, *frame.prepared().manifest());

  // Resource 0 is the font resource small_bundle puts in every frame made by make_frame.
  const rasterizer::PreparedResource& font = frame.prepared().resources.at(0);
  auto resource = desktop_.frame_resource_bytes(5, font.id());
  ASSERT_TRUE(resource) << resource.error().text();
  auto packet = rasterizer::PreparedResourcePacket::decode(*resource);
  ASSERT_TRUE(packet) << packet.error().message();
  EXPECT_EQ(packet->resource(), font);

  // A font made from other bytes has another id, which the frame does not hold.
  const rasterizer::ResourceId unknown =
      rasterizer::PreparedResource::font(std::vector<std::uint8_t>{1, 2, 3}).id();
  EXPECT_EQ(error_text(desktop_.frame_resource_bytes(5, unknown)),
            "invalid rasterizer input: prepared frame has no resource " + unknown.to_string());
  EXPECT_EQ(error_text(desktop_.frame_resource_bytes(4, font.id())),
            "canvas generation 4 is stale; current generation is 5");

  // Showing nothing moves the generation on; the current one then has no frame.
  rt_.block_on(desktop_.clear());
  // clear moves the generation from 5 to 6, so generation 5 becomes stale even for its own
  // resources.
  EXPECT_EQ(error_text(desktop_.frame_manifest_bytes(6)), "there is no prepared canvas frame");
  EXPECT_EQ(error_text(desktop_.frame_resource_bytes(5, font.id())),
            "canvas generation 5 is stale; current generation is 6");
}

TEST_F(PacketsTest, ServesCachedPageFramesByPageAndRevision) {
  const renderer::Frame frame = layered(page_a_, 3);
  install(frame);
  // Installing page b replaces the shown frame, yet page a at revision 3 remains reachable by page
  // and revision.
  install(layered(page_b_, 3));  // page a is no longer shown, but still cached

  auto bytes = desktop_.page_manifest_bytes(page_a_, storage::Revision(3));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(rasterizer::PreparedFrameManifest::decode(*bytes)->frame.page, page_a_.bytes());
  const rasterizer::ResourceId font = frame.prepared().resources.at(0).id();
  EXPECT_TRUE(desktop_.page_resource_bytes(page_a_, storage::Revision(3), font));

  const std::string not_prepared =
      "canvas page " + page_a_.to_string() + " at revision 4 is not prepared";
  // Revision 4 was never installed; manifest, resource and frame lookups all give the same
  // message.
  EXPECT_EQ(error_text(desktop_.page_manifest_bytes(page_a_, storage::Revision(4))), not_prepared);
  EXPECT_EQ(error_text(desktop_.page_resource_bytes(page_a_, storage::Revision(4), font)),
            not_prepared);
  EXPECT_EQ(error_text(desktop_.page_frame(page_a_, storage::Revision(4))), not_prepared);

  // Another edition drops what was prepared for the one before.
  desktop_.set_edition(*scene::LanguageTag::create("fr"));
  EXPECT_EQ(error_text(desktop_.page_manifest_bytes(page_a_, storage::Revision(3))),
            "canvas page " + page_a_.to_string() + " at revision 3 is not prepared");
}

// Eight installs fill the cache; reading revision 1 makes it the most recent, so the ninth install
// evicts revision 2, the oldest unread entry.
TEST_F(PacketsTest, APageFrameReadJustBeforeANinthInsertSurvives) {
  for (std::uint64_t revision = 1; revision <= 8; ++revision) {
    install(testing::frame_of(page_a_, revision));
  }
  ASSERT_TRUE(desktop_.page_frame(page_a_, storage::Revision(1)));
  install(testing::frame_of(page_a_, 9));
  EXPECT_EQ(cached(), 8u);
  EXPECT_TRUE(is_cached(page_a_, 1));
  EXPECT_FALSE(is_cached(page_a_, 2));  // the oldest entry nobody read
}

// A copy of the frame's bundle with width 0 is installed unchecked; the fault appears only when
// the manifest is asked for.
TEST_F(PacketsTest, AnInvalidBundlePassesItsErrorThrough) {
  renderer::Frame frame = testing::frame_of(page_a_, 3);
  auto data = std::make_shared<renderer::FrameData>(frame.data());
  rasterizer::PreparedFrameBundle broken = frame.prepared();
  broken.frame.width = 0;
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(std::move(broken));
  const std::uint64_t g = install(renderer::Frame(std::move(data)));
  EXPECT_EQ(error_text(desktop_.frame_manifest_bytes(g)),
            "invalid rasterizer input: invalid prepared surface 0x100");
}

// The shown page at the shown revision is already cached, so the prefetch makes no source call and
// the generation stays at 1.
TEST_F(PacketsTest, APrefetchOfTheShownPageIsACacheHit) {
  install(testing::frame_of(page_a_, 3));
  auto prepared = rt_.block_on(desktop_.prepare_page(at(3), page_a_));
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(*prepared);
  EXPECT_EQ(source_->call_count(), 0u);
  EXPECT_EQ(generation(), 1u);
}

// The source answers immediately; the prefetch renders in the new edition and fills the cache,
// while the canvas keeps page a at generation 1.
TEST_F(PacketsTest, APrefetchRendersIntoTheCacheWithoutShowingIt) {
  install(testing::frame_of(page_a_, 3));
  desktop_.set_edition(*scene::LanguageTag::create("de"));
  source_->answer_at_once = true;
  auto prepared = rt_.block_on(desktop_.prepare_page(at(3), page_b_));
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(*prepared);
  ASSERT_EQ(source_->call_count(), 1u);
  EXPECT_EQ(source_->call(0).language, "de");
  EXPECT_TRUE(is_cached(page_b_, 3));
  const CanvasView view = desktop_.canvas();
  EXPECT_EQ(view.generation, 1u);
  EXPECT_EQ((*view.frame)->page, page_a_);
  EXPECT_TRUE(desktop_.page_manifest_bytes(page_b_, storage::Revision(3)));
}

// The prefetch is parked at gate 0 when the show starts; the show wins and the prefetch returns
// false.
TEST_F(PacketsTest, APrefetchRacingAShowGivesFalseAndCachesNothing) {
  const scene::Snapshot snapshot = at(3);
  auto body = [&]() -> runtime::Task<> {
    auto prefetch = runtime::spawn(desktop_.prepare_page(snapshot, page_b_));
    co_await source_->calls_made(1);  // the prefetch holds the show lock and renders
    auto show = runtime::spawn(desktop_.show_page(snapshot, page_a_));
    auto prefetched = co_await prefetch;
    EXPECT_TRUE(prefetched.has_value());
    EXPECT_FALSE(prefetched.value_or(true));
    // answer returns false when the receiving side is gone, which shows the prefetch's rendering
    // was dropped rather than left waiting.
    EXPECT_FALSE(source_->answer_with_frame(0)) << "the prefetch's rendering was not dropped";
    co_await source_->calls_made(2);
    // The show renders page a as call 1; only its frame ends up in the cache.
    EXPECT_TRUE(source_->answer_with_frame(1));
    auto shown = co_await show;
    EXPECT_TRUE(shown.value_or(false));
  };
  rt_.block_on(body());
  EXPECT_FALSE(is_cached(page_b_, 3));
  EXPECT_TRUE(is_cached(page_a_, 3));
  EXPECT_EQ(cached(), 1u);
}

// The rendering started under the old edition completes normally, but its frame is not cached and
// the prefetch reports false.
TEST_F(PacketsTest, APrefetchAcrossAChangeOfEditionCachesNothing) {
  const scene::Snapshot snapshot = at(3);
  auto body = [&]() -> runtime::Task<> {
    auto prefetch = runtime::spawn(desktop_.prepare_page(snapshot, page_b_));
    co_await source_->calls_made(1);
    // A change of edition starts no preparation: the rendering in the old edition finishes.
    desktop_.set_edition(*scene::LanguageTag::create("fr"));
    EXPECT_TRUE(source_->answer_with_frame(0));
    auto prefetched = co_await prefetch;
    EXPECT_TRUE(prefetched.has_value());
    EXPECT_FALSE(prefetched.value_or(true));
  };
  rt_.block_on(body());
  EXPECT_EQ(cached(), 0u);
}

// The source's error comes back as the prefetch's own error, and nothing is cached.
TEST_F(PacketsTest, APrefetchRenderErrorIsReturnedAndCachesNothing) {
  auto body = [&]() -> runtime::Task<> {
    auto prefetch = runtime::spawn(desktop_.prepare_page(at(3), page_b_));
    co_await source_->calls_made(1);
    EXPECT_TRUE(source_->answer(0, make_unexpected(renderer::Error::invalid_input("broken"))));
    auto prefetched = co_await prefetch;
    EXPECT_EQ(error_text(prefetched), "invalid renderer input: broken");
  };
  rt_.block_on(body());
  EXPECT_EQ(cached(), 0u);
}

TEST_F(PacketsTest, TheDesktopReportsAndTransformsTheShownFrame) {
  // Without a frame, page and revision are null, size is zero and both lists are empty.
  EXPECT_EQ(Json(desktop_.canvas_state()).dump(),
            R"({"page":null,"revision":null,"generation":0,"size":[0,0],)"
            R"("element_frames":[],"texts":[]})");
  EXPECT_EQ(error_text(desktop_.transform_geometries(storage::Revision(3), {})),
            "there is no prepared canvas frame");

  install(layered(page_a_, 3));
  const CanvasState state = desktop_.canvas_state();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.page, page_a_);
  ASSERT_EQ(state.element_frames.size(), 1u);
  // The element frame is the text layer's box with angle 0.
  EXPECT_EQ(state.element_frames[0], TransformFrame(text_, Frame(10, 20, 30, 40, 0)));

  auto moved = desktop_.transform_geometries(storage::Revision(3),
                                             {TransformFrame(text_, Frame(15, 20, 30, 40, 0))});
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_EQ(moved->size(), 1u);
  // Moving the box 5 to the right, from x 10 to 15, gives a pure translation (5, 0).
  EXPECT_EQ((*moved)[0].transform, (rasterizer::Affine{1, 0, 0, 1, 5, 0}));

  // clear moves the generation from 1 to 2 and the state goes back to the empty form.
  rt_.block_on(desktop_.clear());
  EXPECT_EQ(Json(desktop_.canvas_state()).dump(),
            R"({"page":null,"revision":null,"generation":2,"size":[0,0],)"
            R"("element_frames":[],"texts":[]})");
}

}  // namespace
}  // namespace tovana::desktop
