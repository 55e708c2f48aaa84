/*
 * Tests the native rasterizer from start to finish. A Rasterizer from make() takes a compiled
 * frame or a vector scene, renders it at a supersampling factor, filters it back to the requested
 * size and returns premultiplied RGBA. PageFrame builds a single-layer raster frame whose pixel
 * bytes are held apart from the bundle, so the same frame compiles with or without them. The
 * rasterizer keeps render targets in a pool and tiles in a cache between calls. Several tests read
 * pooled_targets() after each call, so the order of calls within a test matters.
 */
#include "rasterizer/native.hpp"

#include "rasterizer/resample.hpp"
#include "rasterizer/tests/fixtures.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovana::rasterizer::native {
namespace {

using namespace rasterizer::testing;
using Px = std::array<std::uint8_t, 4>;
using Target = std::array<std::uint32_t, 3>;

// The environment lookup answers nullopt for every name, so no adapter variable is seen; a
// creation error is shown with its message.
std::unique_ptr<Rasterizer> make() {
  auto r = Rasterizer::create(nullptr, gpu::Instance(),
                              [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// A 100 × 50 frame with one raster layer of a single colour, placed at (3, 4) on the page.
struct PageFrame {
  PreparedFrameBundle bundle;
  frame::NativeRasterSources sources;
  // Fills 100 × 50 pixels of four bytes each, 20000 bytes in all, and registers them under the
  // PNG's id so compiling can find the layer's tile source.
  explicit PageFrame(Px colour) {
    PreparedResource png = png_resource(100, 50);
    bundle.frame.page = entity(0);
    bundle.frame.width = 100;
    bundle.frame.height = 50;
    bundle.frame.x = 3;
    bundle.frame.y = 4;
    bundle.frame.layers = {raster_layer(entity(1), png)};
    bundle.resources = {png};
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 100 * 50; ++i)
      px.insert(px.end(), colour.begin(), colour.end());
    sources.emplace(png.id(), SharedBytes::adopt(std::move(px)));
  }
  // Passing null instead of the sources compiles a frame whose raster tiles have no pixels, which
  // the failure test relies on.
  frame::Frame compile(bool with_sources = true) const {
    return *frame::into_frame_with_raster_sources(bundle, with_sources ? &sources : nullptr);
  }
};

// Pixels are tightly packed RGBA rows, and the index is computed in size_t; for example (99, 49)
// in a 100-wide image is (49 × 100 + 99) × 4 = 19996, the last pixel.
Px at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

TEST(Rasterizer, FramesAreRenderedPremultipliedAtTheirOrigin) {
  auto r = make();
  const PageFrame page({200, 100, 50, 128});
  auto raster = r->rasterize(page.compile(), 0, kFilterLanczos3);
  ASSERT_TRUE(raster) << raster.error().message();
  EXPECT_EQ(raster->image.width, 100u);
  EXPECT_EQ(raster->image.height, 50u);
  EXPECT_EQ(raster->image.pixels.size(), 100u * 50 * 4);
  // Premultiplying by alpha 128: 200 × 128 / 255 ≈ 100.4 gives 100, 100 gives 50 and 50 gives 25;
  // alpha stays 128.
  EXPECT_EQ(at(raster->image, 99, 49), (Px{100, 50, 25, 128}));
  EXPECT_EQ(raster->x, 3);
  EXPECT_EQ(raster->y, 4);
  // Straight alpha for exporters.
  const auto straight = raster->image.unpremultiplied();
  // Undoing the premultiplication: 100 × 255 / 128 ≈ 199.2 gives 199, so red comes back one step
  // short, while 50 and 25 return to 100 and 50.
  EXPECT_EQ((Px{straight[0], straight[1], straight[2], straight[3]}), (Px{199, 100, 50, 128}));
  // No factor: rendered at the frame's size, rows padded from 400 to 512 bytes for the copy.
  EXPECT_EQ(r->pooled_targets(), (std::vector<Target>{{100, 50, 512}}));

  // All layers hidden: transparent.
  PageFrame hidden({1, 2, 3, 255});
  hidden.bundle.frame.layers[0].visible = false;
  // Factor 1 renders at the frame's size, as factor 0 did above; the colour is opaque, so the zero
  // bytes come from the hidden flag alone.
  auto empty = r->rasterize(hidden.compile(), 1, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->image.pixels, std::vector<std::uint8_t>(100 * 50 * 4, 0));
}

// Factor 2 renders a 200 × 100 target. Factor 7 is capped at 4, giving a 400 × 200 target, and
// both results are filtered back to the frame's 100 × 50.
TEST(Rasterizer, SupersamplingIsCappedAndFilteredBack) {
  auto r = make();
  const PageFrame page({10, 20, 30, 255});
  const frame::Frame compiled = page.compile();
  auto twice = r->rasterize(compiled, 2, kFilterTriangle);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->image.width, 100u);
  EXPECT_EQ(twice->image.height, 50u);
  EXPECT_EQ(at(twice->image, 50, 25), (Px{10, 20, 30, 255}));
  // 200 pixels × 4 bytes = 800 bytes per row, padded to 1024.
  EXPECT_EQ(r->pooled_targets(), (std::vector<Target>{{200, 100, 1024}}));
  auto seven = r->rasterize(compiled, 7, kFilterCatmullRom);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->image.width, 100u);
  // The capped target's rows are 400 × 4 = 1600 bytes, padded to 1792, which is 7 × 256; the first
  // target stays pooled beside it.
  EXPECT_EQ(r->pooled_targets(), (std::vector<Target>{{200, 100, 1024}, {400, 200, 1792}}));
}

TEST(Rasterizer, ScenesAreFilteredAsPremultipliedColour) {
  auto r = make();
  vector::Scene scene;
  scene.fill(vector::FillRule::NonZero, kIdentity, {1, 0, 0, 1}, vector::Path::rect(0, 0, 0.5, 1));
  // Drawn 2 × 2, half red: filtered down to one pixel of half-covered red.
  auto image = r->rasterize_scene(scene, 1, 1, {0, 0, 0, 0}, 2, kFilterTriangle);
  ASSERT_TRUE(image) << image.error().message();
  // Half coverage of full red is about 127.5, which gives 128 in both red and alpha.
  EXPECT_EQ(at(*image, 0, 0), (Px{128, 0, 0, 128}));
  // Unpremultiplying 128 at alpha 128 restores full red: 128 × 255 / 128 = 255.
  EXPECT_EQ(image->unpremultiplied(), (std::vector<std::uint8_t>{255, 0, 0, 128}));
  // The background is premultiplied like everything drawn.
  auto grey = r->rasterize_scene({}, 64, 1, {255, 255, 255, 128}, 1, 0);
  ASSERT_TRUE(grey);
  EXPECT_EQ(at(*grey, 63, 0), (Px{128, 128, 128, 128}));
  // A 64-pixel row is 256 bytes, already on the padding boundary, so no padding is added.
  EXPECT_EQ(r->pooled_targets().back(), (Target{64, 1, 256}));
}

// 200 × 100 and 100 × 200 have the same area but are pooled as two targets, and only the repeat of
// 200 × 100 reuses one. The five 1-pixel-high widths add new sizes, yet the pool ends with four.
TEST(Rasterizer, TargetsAreReusedByExactSizeAndAtMostFourKept) {
  auto r = make();
  vector::Scene scene;
  ASSERT_TRUE(r->rasterize_scene(scene, 200, 100, {}, 1, 0));
  ASSERT_TRUE(r->rasterize_scene(scene, 100, 200, {}, 1, 0));
  EXPECT_EQ(r->pooled_targets().size(), 2u);
  ASSERT_TRUE(r->rasterize_scene(scene, 200, 100, {}, 1, 0));
  EXPECT_EQ(r->pooled_targets().size(), 2u);
  for (std::uint32_t w = 1; w <= 5; ++w)
    ASSERT_TRUE(r->rasterize_scene(scene, w, 1, {}, 1, 0));
  EXPECT_EQ(r->pooled_targets().size(), 4u);
}

TEST(Rasterizer, FailuresAreBackendErrors) {
  auto r = make();
  vector::Scene scene;
  // The calls run in order as the vector is built, all against one rasterizer. Only the 4 × 4
  // scene at factor 2 gets as far as rendering an 8 × 8 target, which stays pooled.
  const std::vector<std::pair<tl::expected<Image, Error>, std::string>> cases = {
      {r->rasterize_scene(scene, 1u << 30, 1, {}, 4, 0),
       "supersampled render surface width overflow"},
      {r->rasterize_scene(scene, 1, 1u << 30, {}, 9, 0),
       "supersampled render surface height overflow"},
      {r->rasterize_scene(scene, 1u << 30, 1, {}, 3, 0),
       "render surface 3221225472x3 exceeds the device limit 8192"},
      {r->rasterize_scene(scene, 0, 50, {}, 1, 0), "invalid render surface 0x50"},
      {r->rasterize_scene(scene, 4, 4, {}, 2, 9),
       "downsampling the GPU render failed: there is no resampling filter 9"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Backend);
    EXPECT_EQ(result.error().message(), "rasterizer backend failed: " + text);
  }
  // A compositor failure keeps its own prefix after the backend one; nothing was cached or pooled
  // for it.
  const PageFrame page({1, 1, 1, 255});
  // Without raster sources the compositor finds no pixels for the layer's tile; rfind at position
  // 0 checks only the message's beginning.
  auto missing = r->rasterize(page.compile(/*with_sources=*/false), 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind(
                "rasterizer backend failed: invalid rasterizer input: raster tile ", 0),
            0u);
  // The failed frame leaves no cached tile and no new target.
  EXPECT_EQ(r->cached_tiles(), 0u);
  EXPECT_EQ(r->pooled_targets().size(), 1u);  // the 8 × 8 scene's target, from before
}

TEST(Rasterizer, TheAdapterVariableChoosesByPartOfTheName) {
  std::map<std::string, std::string> vars;
  // The lookup reads the map, and names not in it are unset.
  gpu::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // A value that matches no adapter name makes creation fail with the feature message.
  vars[gpu::kAdapterVariable] = "no such adapter";
  auto none = Rasterizer::create(nullptr, gpu::Instance(), env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "rasterizer backend failed: no GPU adapter supports the vector renderer's required "
            "features");
  vars[gpu::kAdapterVariable] = "cpu COMPOSITOR";
  EXPECT_TRUE(Rasterizer::create(nullptr, gpu::Instance(), env));
}

}  // namespace
}  // namespace tovana::rasterizer::native
