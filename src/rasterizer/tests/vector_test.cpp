#include "rasterizer/vector_renderer.hpp"

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "rasterizer/tests/composite_scene.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tovana::rasterizer::vector {
namespace {

using Px = std::array<std::uint8_t, 4>;

struct Canvas {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Canvas(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(width * height * 4) {}
  Px at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * w + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
  // The box of pixels with any alpha: x0, y0, x1, y1 (exclusive).
  std::array<std::uint32_t, 4> ink() const {
    std::array<std::uint32_t, 4> box = {w, h, 0, 0};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (at(x, y)[3] == 0) continue;
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1),
               std::max(box[3], y + 1)};
      }
    }
    return box;
  }
};

constexpr Color kRed = {1, 0, 0, 1};

PixelBox render(Renderer& r, const Scene& scene, Canvas& c, Color base = {}) {
  return r.render(scene, c.px, c.w, c.h, base);
}

TEST(VectorRenderer, SquareUnderAnAffineCoversItsPixels) {
  Scene scene;
  scene.fill(FillRule::NonZero, {2, 0, 0, 2, 5, 5}, kRed, Path::rect(0, 0, 10, 10));
  Canvas c(40, 40);
  Renderer r;
  const PixelBox drawn = render(r, scene, c);
  EXPECT_EQ(c.ink(), (std::array<std::uint32_t, 4>{5, 5, 25, 25}));
  EXPECT_EQ(c.at(5, 5), (Px{255, 0, 0, 255}));
  EXPECT_EQ(c.at(24, 24), (Px{255, 0, 0, 255}));
  EXPECT_EQ(c.at(25, 10), (Px{}));
  EXPECT_EQ(drawn, (PixelBox{5, 5, 20, 20}));

  // Rotated a quarter turn about the origin and moved back into view.
  Scene turned;
  turned.fill(FillRule::NonZero, {0, 1, -1, 0, 20, 0}, kRed, Path::rect(0, 0, 10, 5));
  Canvas t(40, 40);
  render(r, turned, t);
  EXPECT_EQ(t.ink(), (std::array<std::uint32_t, 4>{15, 0, 20, 10}));
}

TEST(VectorRenderer, EdgesAreAntialiasedByArea) {
  Scene scene;
  scene.fill(FillRule::NonZero, kIdentity, kRed, Path::rect(0.5, 0, 2, 1));
  // A triangle covering half of pixel (0, 2) diagonally.
  Path tri;
  tri.move_to(0, 2);
  tri.line_to(1, 2);
  tri.line_to(0, 3);
  tri.close();
  scene.fill(FillRule::NonZero, kIdentity, kRed, tri);
  Canvas c(4, 4);
  Renderer r;
  render(r, scene, c);
  EXPECT_EQ(c.at(0, 0), (Px{128, 0, 0, 128}));
  EXPECT_EQ(c.at(1, 0), (Px{255, 0, 0, 255}));
  EXPECT_EQ(c.at(2, 0), (Px{128, 0, 0, 128}));
  EXPECT_EQ(c.at(0, 2), (Px{128, 0, 0, 128}));
}

TEST(VectorRenderer, EvenOddAndNonZeroDifferOnASelfOverlappingPath) {
  Path twice;  // two squares wound the same way, overlapping in [5, 10) × [5, 10)
  for (double o : {0.0, 5.0}) {
    twice.move_to(o, o);
    twice.line_to(o + 10, o);
    twice.line_to(o + 10, o + 10);
    twice.line_to(o, o + 10);
    twice.close();
  }
  Renderer r;
  for (auto [rule, inside] :
       {std::pair{FillRule::NonZero, Px{255, 0, 0, 255}}, {FillRule::EvenOdd, Px{}}}) {
    Scene scene;
    scene.fill(rule, kIdentity, kRed, twice);
    Canvas c(20, 20);
    render(r, scene, c);
    EXPECT_EQ(c.at(7, 7), inside);
    EXPECT_EQ(c.at(2, 2), (Px{255, 0, 0, 255}));
    EXPECT_EQ(c.at(12, 12), (Px{255, 0, 0, 255}));
  }
}

TEST(VectorRenderer, HalfOpacityGroupIsClippedAndPremultiplied) {
  Scene scene;
  scene.fill(FillRule::NonZero, kIdentity, {0, 0, 1, 1}, Path::rect(0, 0, 20, 10));
  scene.push_layer({1, 0, 0, 1, 2, 0}, Path::rect(0, 0, 8, 20), 0.5f);
  scene.fill(FillRule::NonZero, kIdentity, kRed, Path::rect(0, 0, 20, 20));
  scene.pop_layer();
  Canvas c(20, 20);
  Renderer r;
  render(r, scene, c);
  EXPECT_EQ(c.at(1, 5), (Px{0, 0, 255, 255}));    // left of the clip
  EXPECT_EQ(c.at(5, 5), (Px{128, 0, 127, 255}));  // half red over blue
  EXPECT_EQ(c.at(5, 15), (Px{128, 0, 0, 128}));   // half red over nothing: premultiplied
  EXPECT_EQ(c.at(12, 15), (Px{}));                // right of the clip
  EXPECT_EQ(c.at(12, 5), (Px{0, 0, 255, 255}));

  // Translucent colour alone is premultiplied too.
  Scene plain;
  plain.fill(FillRule::NonZero, kIdentity, {1, 1, 0, 0.5f}, Path::rect(0, 0, 1, 1));
  Canvas p(1, 1);
  render(r, plain, p);
  EXPECT_EQ(p.at(0, 0), (Px{128, 128, 0, 128}));
}

TEST(VectorRenderer, AppendedScenesTakeTheOuterAffine) {
  Scene inner;
  inner.fill(FillRule::NonZero, {1, 0, 0, 1, 1, 1}, kRed, Path::rect(0, 0, 2, 2));
  inner.push_layer(kIdentity, Path::rect(0, 0, 4, 4), 0.5f);
  inner.fill(FillRule::NonZero, kIdentity, kRed, Path::rect(0, 0, 1, 1));
  inner.pop_layer();
  Scene outer;
  outer.append(inner, Affine{2, 0, 0, 2, 10, 0});
  Canvas c(20, 20);
  Renderer r;
  render(r, outer, c);
  // The square lands at 2 × (1..3) + 10 = 12..16; the group's square at 10..12.
  EXPECT_EQ(c.at(13, 3), (Px{255, 0, 0, 255}));
  EXPECT_EQ(c.at(11, 1), (Px{128, 0, 0, 128}));
  EXPECT_EQ(c.ink(), (std::array<std::uint32_t, 4>{10, 0, 16, 6}));
}

TEST(VectorRenderer, BaseColourAndEmptyOutlines) {
  Scene scene;
  Path nothing;
  nothing.move_to(3, 3);
  scene.fill(FillRule::NonZero, kIdentity, kRed, nothing);
  Canvas c(2, 2);
  c.px.assign(c.px.size(), 9);
  Renderer r;
  const PixelBox box = render(r, scene, c, {1, 1, 1, 0.5f});
  EXPECT_EQ(c.at(1, 1), (Px{128, 128, 128, 128}));
  EXPECT_EQ(box, (PixelBox{0, 0, 2, 2}));
  EXPECT_FALSE(nothing.has_segments());
}

// One square glyph of 1000 units per em: (100, 0) to (600, 700), y up.
class SquareGlyphs : public GlyphOutlines {
 public:
  std::shared_ptr<const GlyphOutline> outline(const FontHandle&, std::span<const std::int16_t>,
                                              std::uint32_t glyph) override {
    if (glyph != 1) return nullptr;
    auto o = std::make_shared<GlyphOutline>();
    o->path = Path::rect(100, 0, 500, 700);
    o->units_per_em = 1000;
    return o;
  }
};

GlyphRun square_run(std::optional<Embolden> embolden) {
  GlyphRun run;
  run.font = {SharedBytes::copy_of(std::array<std::uint8_t, 1>{0}), 0, FontHandle::next_id()};
  run.font_size = 40;
  run.transform = {1, 0, 0, 1, 10, 50};
  run.embolden = embolden;
  run.color = kRed;
  run.glyphs = {{1, 0, 0}, {7, 30, 0}};  // glyph 7 does not exist and draws nothing
  return run;
}

TEST(VectorRenderer, GlyphRunsFromOutlinesWithEmboldening) {
  Renderer r(std::make_shared<SquareGlyphs>());
  Scene plain;
  plain.draw_glyphs(square_run(std::nullopt));
  Canvas a(80, 80);
  render(r, plain, a);
  // 40 px per em: x 4..24 from the origin at 10, y up 28 from the baseline at 50.
  EXPECT_EQ(a.ink(), (std::array<std::uint32_t, 4>{14, 22, 34, 50}));

  Scene zero;
  zero.draw_glyphs(square_run(Embolden{0, 0}));
  Canvas z(80, 80);
  render(r, zero, z);
  EXPECT_EQ(z.px, a.px);

  Scene bold;
  bold.draw_glyphs(square_run(Embolden{2, 2}));
  Canvas b(80, 80);
  render(r, bold, b);
  EXPECT_EQ(b.ink(), (std::array<std::uint32_t, 4>{12, 20, 36, 52}));
  EXPECT_EQ(b.at(12, 30), (Px{255, 0, 0, 255}));
  // Square corners keep their miter (ratio √2 is under the limit 4).
  EXPECT_EQ(b.at(12, 20), (Px{255, 0, 0, 255}));

  // A skew as the glyph transform slants the glyph about its origin.
  GlyphRun slanted = square_run(std::nullopt);
  slanted.glyph_transform = Affine{1, 0, -0.5, 1, 0, 0};
  Scene skew;
  skew.draw_glyphs(slanted);
  Canvas s(80, 80);
  render(r, skew, s);
  EXPECT_EQ(s.ink(), (std::array<std::uint32_t, 4>{14, 22, 48, 50}));
}

TEST(VectorRenderer, OverlappingStarsKeepTheirPixels) {
  // Stars over each other and over a base colour, opaque and translucent, by both rules: the
  // digest of the pixels as the renderer first drew them.
  const testing::Stars stars(400, 600, 400);
  Scene scene;
  for (std::size_t i = 0; i < stars.paths.size(); ++i) {
    Color c = stars.colours[i];
    if (i % 3 == 0) c.a = 1;
    scene.fill(i % 2 == 0 ? FillRule::NonZero : FillRule::EvenOdd, {1, 0, 0, 1, 0, 0}, c,
               stars.paths[i]);
  }
  Renderer renderer;
  std::vector<std::uint8_t> px(std::size_t{600} * 400 * 4);
  renderer.render(scene, px, 600, 400, {0.2f, 0.3f, 0.4f, 0.5f});
  // The two compilers' builds of the renderer have always differed in a few pixels of these
  // curves, so each build is held to its own first pixels.
#if defined(__clang__)
  constexpr const char* kDigest =
      "a41514aabe19f919ae5783fc6e01b1b978733c70a8c847bbd54e856e20917b50";
#else
  constexpr const char* kDigest =
      "2f33c96a481bff11de6e5c164522e5efea99f6d4abd4c2217c61a56151b96e80";
#endif
  EXPECT_EQ(base::to_hex(base::blake3(px)), kDigest);
}

}  // namespace
}  // namespace tovana::rasterizer::vector
