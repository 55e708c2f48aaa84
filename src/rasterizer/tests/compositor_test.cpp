#include "rasterizer/compositor.hpp"

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "rasterizer/tests/composite_scene.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

namespace tovana::rasterizer {
namespace {

using Px = std::array<std::uint8_t, 4>;

struct Gpu {
  gpu::Device device;
  gpu::Queue queue;
  GpuVectorRenderer vectors;
  explicit Gpu(std::uint32_t texture_limit = 8192) {
    gpu::Limits limits;
    limits.max_texture_dimension_2d = texture_limit;
    auto pair = gpu::Instance().request_adapter({})->request_device({"", {}, limits});
    device = pair->first;
    queue = pair->second;
  }
  gpu::Texture target(std::uint32_t w, std::uint32_t h) const {
    return device.create_texture(
        {"target", w, h, gpu::kTextureRenderAttachment | gpu::kTextureCopySrc});
  }
};

Px pixel(const gpu::Texture& t, std::uint32_t x, std::uint32_t y) {
  auto s = t.storage();
  const std::size_t i = (std::size_t{y} * t.width() + x) * 4;
  return {s[i], s[i + 1], s[i + 2], s[i + 3]};
}

ResourceId source_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = n;
  return ResourceId(bytes);
}

// An image of one colour, as a raster command placed at the origin.
RasterCommand image(std::uint8_t n, std::uint32_t w, std::uint32_t h, Px colour) {
  RasterCommand c;
  c.source = source_id(n);
  c.width = w;
  c.height = h;
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < w * h; ++i)
    px.insert(px.end(), colour.begin(), colour.end());
  c.pixels = SharedBytes::adopt(std::move(px));
  auto tiles = std::make_shared<RasterTiles>();
  for (const auto& tile : canonical_tiles(w, h)) {
    tiles->emplace_back(ResourceId::for_raster_tile(c.source, tile), tile);
  }
  c.tiles = std::move(tiles);
  return c;
}

struct Fixture {
  Gpu gpu;
  GpuCompositor compositor;
  explicit Fixture(std::uint64_t budget = 1 << 28, std::uint32_t limit = 8192)
      : gpu(limit), compositor(GpuCompositor::with_cache_budget(gpu.device, budget)) {}
  tl::expected<void, Error> render(const gpu::Texture& target,
                                   const std::vector<CompositionCommand>& commands,
                                   const vector::Scene* erase = nullptr, Rgba background = {},
                                   PixelRegion region = {0, 0, 1u << 20, 1u << 20}) {
    return compositor.render(gpu.device, gpu.queue, gpu.vectors, gpu::TextureView(target),
                             target.width(), target.height(), commands, erase, background, region);
  }
};

TEST(Compositor, TilesArePremultipliedOnUpload) {
  Fixture f;
  auto target = f.gpu.target(4, 4);
  ASSERT_TRUE(f.render(target, {image(1, 1, 1, {200, 100, 50, 128})}));
  EXPECT_EQ(pixel(target, 0, 0), (Px{100, 50, 25, 128}));
  EXPECT_EQ(pixel(target, 1, 0), (Px{}));
  // An opaque image is uploaded as it is.
  ASSERT_TRUE(f.render(target, {image(2, 2, 2, {200, 100, 50, 255})}));
  EXPECT_EQ(pixel(target, 1, 1), (Px{200, 100, 50, 255}));
}

TEST(Compositor, ASecondRenderUploadsNothing) {
  Fixture f;
  auto target = f.gpu.target(1100, 8);
  const std::vector<CompositionCommand> frame = {image(1, 1100, 8, {1, 2, 3, 255})};
  ASSERT_TRUE(f.render(target, frame));
  EXPECT_EQ(f.compositor.uploads(), 2u);  // two tiles side by side
  const auto& tile = std::get<RasterCommand>(frame[0]).tiles->front().first;
  EXPECT_EQ(f.compositor.cached(tile)->last_used, 1u);
  // The tiles carry a pad column across their seam: 1025 and 77 texels wide.
  EXPECT_EQ(f.compositor.cache_bytes(), (1025u + 77u) * 8 * 4);

  auto frame_again = frame;
  std::get<RasterCommand>(frame_again[0]).pixels.reset();  // the cache must serve it
  ASSERT_TRUE(f.render(target, frame_again));
  EXPECT_EQ(f.compositor.uploads(), 2u);
  EXPECT_EQ(f.compositor.cached(tile)->last_used, 3u);
  EXPECT_EQ(pixel(target, 1099, 7), (Px{1, 2, 3, 255}));
}

TEST(Compositor, EvictionIsLeastRecentlyUsedThenSmallestId) {
  Fixture f(/*budget=*/32);
  auto target = f.gpu.target(4, 4);
  // 2 × 2 images cost 16 bytes each: two fit.
  const auto a = image(1, 2, 2, {9, 9, 9, 255});
  const auto b = image(2, 2, 2, {9, 9, 9, 255});
  const auto c = image(3, 2, 2, {9, 9, 9, 255});
  ASSERT_TRUE(f.render(target, {a, b}));
  ASSERT_TRUE(f.render(target, {c}));
  EXPECT_EQ(f.compositor.cached(a.tiles->front().first), nullptr);  // used longest ago
  EXPECT_NE(f.compositor.cached(b.tiles->front().first), nullptr);
  EXPECT_EQ(f.compositor.cache_bytes(), 32u);

  // Equal use: the smaller id goes first, comparing the 32 bytes in order.
  gpu::Device device = f.gpu.device;
  TextureCache cache;
  std::array<std::uint8_t, 32> low{}, high{};
  low[31] = 0xff;
  high[0] = 0x01;
  for (const auto& bytes : {high, low}) {
    auto entry = create_texture(device, "t", 1, 1, std::nullopt);
    entry.last_used = 5;
    cache.emplace(ResourceId(bytes), std::move(entry));
  }
  std::uint64_t total = 8;
  trim_texture_cache(cache, total, 4, {});
  EXPECT_EQ(cache.count(ResourceId(low)), 0u);
  EXPECT_EQ(cache.count(ResourceId(high)), 1u);
  EXPECT_EQ(total, 4u);
}

TEST(Compositor, ABudgetSmallerThanOneFrameKeepsExactlyThatFrame) {
  Fixture f(/*budget=*/1);
  auto target = f.gpu.target(8, 8);
  const auto big = image(1, 2000, 1500, {1, 1, 1, 255});  // four tiles
  ASSERT_TRUE(f.render(target, {big}));
  EXPECT_EQ(f.compositor.cached_tiles(), 4u);
  EXPECT_GT(f.compositor.cache_bytes(), 1u);
  const auto small = image(2, 3, 3, {1, 1, 1, 255});
  ASSERT_TRUE(f.render(target, {small}));
  EXPECT_EQ(f.compositor.cached_tiles(), 1u);
  EXPECT_EQ(f.compositor.cache_bytes(), 36u);
  // Nothing is protected by a frame without rasters: everything may go.
  ASSERT_TRUE(f.render(target, {}));
  EXPECT_EQ(f.compositor.cached_tiles(), 0u);
}

TEST(Compositor, ErrorsName) {
  const auto missing = [] {
    auto c = image(1, 2, 2, {1, 1, 1, 255});
    c.pixels.reset();
    return c;
  }();
  const auto short_pixels = [] {
    auto c = image(2, 2, 2, {1, 1, 1, 255});
    c.pixels = SharedBytes::adopt(std::vector<std::uint8_t>(15));
    return c;
  }();
  const auto bad_crop = [] {
    auto c = image(3, 10, 10, {1, 1, 1, 255});
    auto tiles = std::make_shared<RasterTiles>(*c.tiles);
    tiles->front().second.x = 5;
    c.tiles = tiles;
    return c;
  }();
  struct Case {
    RasterCommand command;
    std::uint32_t limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {missing, 8192,
       fmt::format("invalid rasterizer input: raster tile {} is not resident on the GPU",
                   missing.tiles->front().first.to_string())},
      {short_pixels, 8192,
       fmt::format(
           "invalid rasterizer input: raster image {} has invalid dimensions or byte length",
           source_id(2).to_string())},
      {image(4, 1000, 10, {1, 1, 1, 255}), 512,
       "invalid rasterizer input: raster image 1000x10 exceeds the device limit 512"},
      {bad_crop, 8192, "invalid rasterizer input: native raster tile crop is invalid"},
  };
  for (const auto& c : cases) {
    Fixture f(1 << 28, c.limit);
    auto target = f.gpu.target(4, 4);
    auto result = f.render(target, {c.command});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(f.compositor.cached_tiles(), 0u);
  }
}

TEST(Compositor, CommandsStackInOrderWithOverlaysAndTheEraseMask) {
  Fixture f;
  auto target = f.gpu.target(8, 4);
  auto red = image(1, 8, 4, {255, 0, 0, 255});
  red.erase = true;
  VectorCommand blue;
  blue.scene.fill(vector::FillRule::NonZero, kIdentity, {0, 0, 1, 1},
                  vector::Path::rect(0, 0, 4, 4));
  auto green = image(2, 2, 2, {0, 255, 0, 255});
  green.transform = {1, 0, 0, 1, 3, 0};
  green.opacity = 1.5f;  // drawn as 1
  auto hidden = image(3, 8, 4, {255, 255, 255, 255});
  hidden.opacity = -1;  // drawn as 0
  vector::Scene erase;
  erase.fill(vector::FillRule::NonZero, kIdentity, {0, 0, 0, 1}, vector::Path::rect(6, 0, 2, 4));
  ASSERT_TRUE(f.render(target, {red, blue, green, hidden}, &erase, {0, 0, 0, 0}));
  EXPECT_EQ(pixel(target, 0, 3), (Px{0, 0, 255, 255}));  // the overlay over the raster
  EXPECT_EQ(pixel(target, 3, 0), (Px{0, 255, 0, 255}));  // a raster over the overlay
  EXPECT_EQ(pixel(target, 5, 3), (Px{255, 0, 0, 255}));
  EXPECT_EQ(pixel(target, 7, 3), (Px{}));  // erased

  // Zero size draws nothing and leaves the cache alone; a region outside the target only clears
  // and uploads.
  Fixture g;
  ASSERT_TRUE(g.render(g.gpu.target(0, 4), {red}));
  EXPECT_EQ(g.compositor.cached_tiles(), 0u);
  auto other = g.gpu.target(8, 4);
  ASSERT_TRUE(g.render(other, {red}, nullptr, {1, 2, 3, 4}, {100, 100, 5, 5}));
  EXPECT_EQ(pixel(other, 0, 0), (Px{1, 2, 3, 4}));
  EXPECT_EQ(g.compositor.cached_tiles(), 1u);
}

TEST(Compositor, TheClearIsSkippedOnlyWhereOpaqueExactTilesCoverTheWholeTarget) {
  Fixture f;
  auto target = f.gpu.target(1100, 8);
  const Rgba background{1, 2, 3, 4};
  ASSERT_TRUE(f.render(target, {image(1, 1100, 8, {9, 9, 9, 255})}, nullptr, background));
  // Two opaque tiles cover it all: nothing of the last frame is left, and a translucent image
  // still blends over them.
  auto over = image(2, 2, 2, {0, 0, 0, 128});
  over.transform = {1, 0, 0, 1, 1099, 6};
  ASSERT_TRUE(f.render(target, {image(3, 1100, 8, {10, 20, 30, 255}), over}, nullptr, background));
  EXPECT_EQ(pixel(target, 0, 0), (Px{10, 20, 30, 255}));
  EXPECT_EQ(pixel(target, 1098, 7), (Px{10, 20, 30, 255}));
  EXPECT_EQ(pixel(target, 1099, 7), (Px{5, 10, 15, 255}));

  // Where the tiles leave a gap, or are not exact opaque copies, the target is cleared first.
  auto narrow = image(4, 1099, 8, {10, 20, 30, 255});
  auto shifted = image(3, 1100, 8, {10, 20, 30, 255});
  shifted.transform = {1, 0, 0, 1, 0.5, 0};
  auto faint = image(3, 1100, 8, {10, 20, 30, 255});
  faint.opacity = 0.5f;
  auto translucent = image(5, 1100, 8, {10, 20, 30, 254});
  auto erased = image(3, 1100, 8, {10, 20, 30, 255});
  erased.erase = true;
  vector::Scene erase;
  erase.fill(vector::FillRule::NonZero, kIdentity, {0, 0, 0, 1}, vector::Path::rect(0, 0, 1, 1));
  const std::vector<std::pair<RasterCommand, const vector::Scene*>> cases = {
      {narrow, nullptr}, {shifted, nullptr}, {faint, nullptr}, {translucent, nullptr},
      {erased, &erase}};
  for (const auto& [command, mask] : cases) {
    ASSERT_TRUE(f.render(target, {image(1, 1100, 8, {9, 9, 9, 255})}, nullptr, background));
    auto fresh = f.gpu.target(1100, 8);
    ASSERT_TRUE(f.render(target, {command}, mask, background));
    ASSERT_TRUE(f.render(fresh, {command}, mask, background));
    for (const auto& [x, y] : {std::pair{0u, 0u}, {1099u, 0u}, {1099u, 7u}, {500u, 4u}}) {
      EXPECT_EQ(pixel(target, x, y), pixel(fresh, x, y)) << x << "," << y;
    }
  }
  // A region smaller than the target keeps the clear outside it.
  ASSERT_TRUE(f.render(target, {image(3, 1100, 8, {10, 20, 30, 255})}, nullptr, background,
                       {0, 0, 100, 8}));
  EXPECT_EQ(pixel(target, 200, 0), (Px{1, 2, 3, 4}));
}

TEST(Compositor, TheBenchmarkFrameKeepsItsPixels) {
  // The compositing benchmark's frame, drawn cold and then from the cache as it is measured: the
  // digest of its pixels as the compositor first drew them, texel by texel.
  constexpr std::uint32_t kW = 4000, kH = 6000;
  Fixture f(1ull << 30);
  auto target = f.gpu.target(kW, kH);
  const auto commands = testing::composite_scene(kW, kH);
  // The stars' edges come out a little differently from the two compilers' builds of the vector
  // renderer, as they always have; each build is held to its own.
#if defined(__clang__)
  constexpr const char* kDigest =
      "c34ad2644c1b64a6dbd1c12a1acc561d1899b618ff1662bd2e3600b60aa9764f";
#else
  constexpr const char* kDigest =
      "5887c4710eb4265b5557651072ba33be43583ab74d049f313aa6f436d9c610d0";
#endif
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(f.render(target, commands));
    EXPECT_EQ(base::to_hex(base::blake3(target.storage())), kDigest) << "pass " << pass;
  }
}

}  // namespace
}  // namespace tovana::rasterizer
