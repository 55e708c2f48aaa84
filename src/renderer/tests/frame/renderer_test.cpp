/*
 * Tests the renderer object and its two caches. They check worker-count clamping, that the named
 * worker pool is built once, and construction inside and outside the async runtime. They also
 * check that typesetting settings reload when their config changes. The image cache evicts the
 * least recently used images under a byte budget. The node cache is keyed by page and entity,
 * stamped per pass, and bounded by count and bytes.
 */
#include "renderer/frame/renderer.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <set>

namespace tovana::renderer::renderer_test {
namespace {

using images::DecodedImage;
using images::ImageCache;

Renderer plain_renderer() {
  return Renderer::with_typesetting(TypesettingConfig{},
                                    Fonts::with_set(FontSet::builtin(), std::nullopt));
}

storage::BlobId blob_of(int n) {
  // The low and high bytes of n give a distinct blob id for each n up to 65535.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  return storage::BlobId::for_bytes(bytes);
}

// A 1x1 image whose byte length is set freely, so cache accounting can be driven by length alone.
images::SharedImage image_of(std::size_t length) {
  return std::make_shared<const DecodedImage>(
      rasterizer::SharedBytes::adopt(std::vector<std::uint8_t>(length, 1)), 1, 1);
}

// Traced cases: 1 rises to 2, 16 falls to 8, and an unknown processor count gives 2.
TEST(WorkerCount, ClampsTheProcessorsBetweenTwoAndEight) {
  struct Case {
    std::optional<std::size_t> available;
    std::size_t threads;
  };
  for (auto c :
       {Case{1, 2}, Case{2, 2}, Case{4, 4}, Case{8, 8}, Case{16, 8}, Case{std::nullopt, 2}}) {
    EXPECT_EQ(worker_count(c.available), c.threads) << c.available.value_or(0);
  }
}

// workers() returns the same pool on every call of one renderer, while a second renderer gets its
// own.
TEST(Renderer, WorkerPoolIsBuiltOnceWithNamedThreads) {
  auto renderer = plain_renderer();
  auto pool = renderer.workers();
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->max_threads(), worker_count(available_processors()));
  EXPECT_EQ(renderer.workers()->get(), pool->get());
  EXPECT_EQ(plain_renderer().workers()->get() == pool->get(), false);

  std::promise<std::string> name;
  (*pool)->post([&name] {
    char buffer[32] = {};
    // Linux limits thread names to 16 bytes including the terminator, so only the prefix is
    // checked.
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  std::string got = name.get_future().get();
  EXPECT_TRUE(got.starts_with("tovana-render-")) << got;
}

TEST(Renderer, FreshRendererReportsNothingCached) {
  EXPECT_EQ(plain_renderer().memory(), (MemoryReport{0, 0, 0, 0}));
}

// Called outside any runtime, construction fails with a backend error whose first source gives the
// reason.
TEST(Renderer, ConstructionOutsideTheRuntimeFails) {
  auto cell = config::Config<TypesettingConfig>::memory(TypesettingConfig{});
  auto renderer =
      Renderer::from_config_with_fonts(cell, Fonts::with_set(FontSet::builtin(), std::nullopt));
  ASSERT_FALSE(renderer);
  EXPECT_TRUE(renderer.error().is<Error::Backend>());
  EXPECT_EQ(renderer.error().text(), "renderer backend failed");
  EXPECT_EQ(renderer.error().sources().front(), "the renderer requires the async runtime");
}

runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 1;
  return o;
}

// Builds the renderer inside a coroutine so construction happens while the runtime is running.
runtime::Task<expected<Renderer, Error>> build_in_task(
    std::optional<std::filesystem::path> folder) {
  co_return Renderer::with_font_folder(std::move(folder));
}

TEST(Renderer, BuiltInsideTheRuntimeWithTheDefaultSettings) {
  runtime::Runtime rt(small());
  auto renderer = rt.block_on(build_in_task(std::nullopt));
  ASSERT_TRUE(renderer) << renderer.error().full_text();
  // The default settings give one fallback family, no font folder and the built-in font set.
  EXPECT_EQ(renderer->typesetting()->fonts, std::vector<std::string>{"Playpen Sans"});
  EXPECT_FALSE(renderer->font_folder());
  EXPECT_EQ(renderer->font_set(), FontSet::builtin());
}

// Writes new settings, then polls once a millisecond, up to 1000 times, for the renderer's reload
// to pick them up. It returns whatever it saw last.
runtime::Task<std::vector<std::string>> reload_after_write(config::Config<TypesettingConfig> cell) {
  auto renderer =
      Renderer::from_config_with_fonts(cell, Fonts::with_set(FontSet::builtin(), std::nullopt));
  // Marker values make a failed setup show up as a mismatch in the test's comparison.
  if (!renderer) co_return std::vector<std::string>{"failed"};
  auto written = cell.update([](TypesettingConfig& c) { c.fonts = {"Comic Neue"}; });
  if (!written) co_return std::vector<std::string>{"write failed"};
  for (int i = 0; i < 1000; ++i) {
    if (renderer->typesetting()->fonts.front() == "Comic Neue") break;
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return renderer->typesetting()->fonts;
}

TEST(Renderer, ReloadTaskPicksUpANewRevision) {
  runtime::Runtime rt(small());
  auto cell = config::Config<TypesettingConfig>::memory(TypesettingConfig{});
  EXPECT_EQ(rt.block_on(reload_after_write(cell)), std::vector<std::string>{"Comic Neue"});
}

TEST(ImageCache, OverBudgetImageIsNotKeptAndReplacesNothing) {
  // With a budget of 100, a 101-byte image is refused outright.
  ImageCache cache(100);
  auto big = image_of(101);
  cache.insert(blob_of(1), big);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);

  // A cached blob loses its old entry and gains nothing.
  cache.insert(blob_of(2), image_of(10));
  // An oversized image inserted under an already cached blob drops the old 10-byte entry and keeps
  // nothing.
  cache.insert(blob_of(2), big);
  EXPECT_FALSE(cache.contains(blob_of(2)));
  EXPECT_EQ(cache.used_bytes(), 0u);
  // 268,435,456 bytes is 256 MiB.
  EXPECT_EQ(ImageCache().budget(), 268'435'456u);
}

TEST(ImageCache, ReplacingCountsOnlyTheNewImage) {
  ImageCache cache(100);
  cache.insert(blob_of(1), image_of(30));
  // Replacing subtracts the old 30 bytes, so 20 are used, not 50.
  cache.insert(blob_of(1), image_of(20));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), 20u);
}

TEST(ImageCache, GetProtectsAnImageFromEviction) {
  ImageCache cache(100);
  cache.insert(blob_of(1), image_of(40));
  cache.insert(blob_of(2), image_of(40));
  // A hit on blob 1 marks it recently used, leaving blob 2 as the oldest.
  EXPECT_TRUE(cache.get(blob_of(1)));
  EXPECT_FALSE(cache.get(blob_of(9)));
  cache.insert(blob_of(3), image_of(40));  // 120 bytes: the least recently used goes
  EXPECT_TRUE(cache.contains(blob_of(1)));
  EXPECT_FALSE(cache.contains(blob_of(2)));
  EXPECT_TRUE(cache.contains(blob_of(3)));
  // 40 + 40 + 40 = 120 is over 100, so blob 2 goes and 120 - 40 = 80 bytes remain.
  EXPECT_EQ(cache.used_bytes(), 80u);
}

// A text node with empty parts; these nodes differ only in the descriptor text.
SharedNode node_with(scene::EntityId entity, std::string text) {
  TextNodeDescriptor d(entity);
  d.text = std::move(text);
  return RetainedNode::text(std::move(d), TextNodeParts{});
}

TEST(NodeCache, DifferentDescriptorMissesAndKeepsTheEntry) {
  NodeCache cache;
  auto page = scene::EntityId::create();
  auto entity = scene::EntityId::create();
  NodeKey key{page, entity};
  auto stamp = cache.next_stamp();
  cache.insert(key, node_with(entity, "a"), stamp);
  TextNodeDescriptor other(entity);
  other.text = "b";
  // get compares the stored descriptor with the requested one. Text "b" misses but keeps the
  // entry, and text "a" then hits.
  EXPECT_FALSE(cache.get(key, NodeDescriptor(other), stamp));
  EXPECT_TRUE(cache.contains(key));
  TextNodeDescriptor same(entity);
  same.text = "a";
  EXPECT_TRUE(cache.get(key, NodeDescriptor(same), stamp));
  // Inserting again under the same key replaces the entry, so the size stays 1.
  cache.insert(key, node_with(entity, "c"), stamp);
  EXPECT_EQ(cache.size(), 1u);
}

// The cache keeps 2048 nodes by count, but it evicts only entries stamped by an older pass, so a
// single pass may exceed the limit.
TEST(NodeCache, NewPassEvictsOlderPassesNeverItsOwn) {
  NodeCache cache;
  auto page = scene::EntityId::create();
  std::vector<scene::EntityId> first;
  auto pass1 = cache.next_stamp();
  for (int i = 0; i < 2048; ++i) {
    first.push_back(scene::EntityId::create());
    cache.insert({page, first.back()}, node_with(first.back(), "x"), pass1);
  }
  auto pass2 = cache.next_stamp();
  // The second pass uses one node of the first, then builds a new one: the 2049th entry.
  TextNodeDescriptor used(first[0]);
  used.text = "x";
  // A hit with pass2 restamps first[0], so eviction must pick one of the 2047 still on pass1.
  ASSERT_TRUE(cache.get({page, first[0]}, NodeDescriptor(used), pass2));
  auto fresh = scene::EntityId::create();
  cache.insert({page, fresh}, node_with(fresh, "y"), pass2);
  EXPECT_EQ(cache.size(), 2048u);
  EXPECT_TRUE(cache.contains({page, fresh}));
  EXPECT_TRUE(cache.contains({page, first[0]}));
  int evicted = 0;
  for (const auto& e : first)
    evicted += cache.contains({page, e}) ? 0 : 1;
  // Exactly one first-pass node was evicted, bringing the count back to 2048.
  EXPECT_EQ(evicted, 1);

  // One pass of 3000 nodes keeps them all.
  NodeCache big;
  auto stamp = big.next_stamp();
  for (int i = 0; i < 3000; ++i) {
    auto e = scene::EntityId::create();
    big.insert({page, e}, node_with(e, "z"), stamp);
  }
  EXPECT_EQ(big.size(), 3000u);
}

TEST(NodeCache, ByteBudgetCountsImageNodes) {
  // Count limit 2048 and byte budget 100. Two 60-byte images make 120 bytes, so the one from the
  // older pass is evicted and 60 bytes remain.
  NodeCache cache(2048, 100);
  auto page = scene::EntityId::create();
  auto blob = blob_of(1);
  auto image = [&](std::size_t length) {
    auto bytes = rasterizer::SharedBytes::adopt(std::vector<std::uint8_t>(length, 0));
    return RetainedNode::image(ImageNodeDescriptor("image/png", blob, std::nullopt, std::nullopt),
                               RasterImage{"image/png", bytes, blob, {}, 1, 1});
  };
  auto a = scene::EntityId::create();
  auto b = scene::EntityId::create();
  cache.insert({page, a}, image(60), cache.next_stamp());
  cache.insert({page, b}, image(60), cache.next_stamp());
  EXPECT_FALSE(cache.contains({page, a}));
  EXPECT_EQ(cache.used_bytes(), 60u);
  // A count limit of zero keeps nothing, not even a 1-byte node.
  EXPECT_EQ(NodeCache(0).size(), 0u);
  NodeCache none(0);
  none.insert({page, a}, image(1), none.next_stamp());
  EXPECT_EQ(none.size(), 0u);
}

// discard_retained_nodes empties the caches but the stamp counter keeps rising, so stamps handed
// out earlier never come back.
TEST(Renderer, DiscardRetainedNodesKeepsTheClock) {
  auto renderer = plain_renderer();
  auto page = scene::EntityId::create();
  std::uint64_t before;
  {
    // The cache sits behind its own mutex, and direct access must hold it.
    auto& nodes = renderer.node_cache();
    std::lock_guard lock(nodes.mutex);
    before = nodes.value.next_stamp();
    auto e = scene::EntityId::create();
    nodes.value.insert({page, e}, node_with(e, "q"), before);
  }
  EXPECT_EQ(renderer.memory().nodes, 1u);
  renderer.discard_retained_nodes();
  EXPECT_EQ(renderer.memory(), (MemoryReport{0, 0, 0, 0}));
  std::lock_guard lock(renderer.node_cache().mutex);
  EXPECT_GT(renderer.node_cache().value.next_stamp(), before);
}

}  // namespace
}  // namespace tovana::renderer::renderer_test
