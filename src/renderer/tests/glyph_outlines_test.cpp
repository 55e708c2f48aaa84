/*
 * Tests the HarfBuzz-backed glyph outlines by drawing one glyph at 48 px into a 100 by 100 RGBA
 * buffer and measuring where alpha is non-zero. read_file loads a font, and glyph_of maps a
 * character to its nominal glyph through HarfBuzz. draw renders the run and returns the pixels
 * with the bounding box of their ink. The tests check that box against the font's own metrics,
 * check that unknown glyphs and non-font bytes draw nothing, and check that emboldening widens the
 * ink evenly.
 */
#include "renderer/glyph_outlines.hpp"

#include "rasterizer/vector_renderer.hpp"
#include "renderer/tests/font_fixture.hpp"

#include <gtest/gtest.h>
#include <hb.h>

#include <array>
#include <fstream>
#include <iterator>

namespace tovana::renderer {
namespace {

using rasterizer::SharedBytes;
using namespace rasterizer::vector;

using Box = std::array<int, 4>;  // x0, y0, x1, y1 (exclusive)

SharedBytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole stream; a file that cannot be opened yields empty bytes rather than an error.
  return SharedBytes::adopt({std::istreambuf_iterator<char>(in), {}});
}

std::uint32_t glyph_of(const SharedBytes& bytes, char32_t ch) {
  // In read-only mode with no destroy callback, the blob borrows the bytes, so they must outlive
  // the blob, face and font, which are all destroyed before returning.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  // Stays 0 when the lookup finds nothing; the tests treat glyph 0 as no glyph.
  hb_codepoint_t glyph = 0;
  hb_font_get_nominal_glyph(font, ch, &glyph);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return glyph;
}

struct Drawn {
  std::vector<std::uint8_t> px;
  // The box starts inverted, with minimums at 1 << 20 and maximums at 0, so the first inked pixel
  // sets it; with no ink, ink[2] stays 0, which the tests read as nothing drawn.
  Box ink{1 << 20, 1 << 20, 0, 0};
};

Drawn draw(const SharedBytes& font, std::uint32_t glyph, std::vector<std::int16_t> coords = {},
           std::optional<Embolden> embolden = std::nullopt) {
  // Static, so it is made once and shared by every call.
  static auto outlines = harfbuzz_glyph_outlines();
  GlyphRun run;
  run.font = {font, 0, FontHandle::next_id()};
  run.font_size = 48;
  // Moves the glyph origin to (20, 70); rows grow downwards, so the baseline is row 70 and the
  // glyph rises above it.
  run.transform = {1, 0, 0, 1, 20, 70};
  run.normalized_coords = std::move(coords);
  run.embolden = embolden;
  run.color = {0, 0, 0, 1};
  run.glyphs = {{glyph, 0, 0}};
  Scene scene;
  scene.draw_glyphs(run);
  constexpr std::uint32_t kSide = 100;
  Drawn d;
  d.px.assign(kSide * kSide * 4, 0);
  Renderer renderer(outlines);
  renderer.render(scene, d.px, kSide, kSide, {});
  for (int y = 0; y < int(kSide); ++y) {
    for (int x = 0; x < int(kSide); ++x) {
      // Byte 3 of each RGBA pixel is alpha; any non-zero alpha counts as ink, antialiased edges
      // included.
      if (d.px[(y * kSide + x) * 4 + 3] == 0) continue;
      // Right and bottom edges are exclusive, hence x + 1 and y + 1.
      d.ink = {std::min(d.ink[0], x), std::min(d.ink[1], y), std::max(d.ink[2], x + 1),
               std::max(d.ink[3], y + 1)};
    }
  }
  return d;
}

TEST(HarfBuzzGlyphOutlines, GlyphAtSize48HasInkInItsBox) {
  const SharedBytes dejavu = read_file(testing::kDejaVuSans);
  const std::uint32_t h = glyph_of(dejavu, U'H');
  ASSERT_NE(h, 0u);
  // DejaVu Sans "H": x from 201 to 1339, height 1493 of 2048 units per em; at 48 px per em from
  // the origin (20, 70) that is x 24.7 to 51.4 and y 35.0 to 70.
  const Drawn d = draw(dejavu, h);
  EXPECT_EQ(d.ink, (Box{24, 35, 52, 70}));
  // The stems are solid ink.
  EXPECT_EQ(d.px[(50 * 100 + 26) * 4 + 3], 255);

  // No such glyph, and bytes that are no font, draw nothing.
  EXPECT_EQ(draw(dejavu, 1u << 30).ink[2], 0);
  EXPECT_EQ(draw(SharedBytes::adopt({1, 2, 3}), 5).ink[2], 0);
}

TEST(HarfBuzzGlyphOutlines, EmboldeningGrowsTheInkOnEverySide) {
  const SharedBytes dejavu = read_file(testing::kDejaVuSans);
  const std::uint32_t o = glyph_of(dejavu, U'O');
  const Drawn plain = draw(dejavu, o);
  const Drawn zero = draw(dejavu, o, {}, Embolden{0, 0});
  EXPECT_EQ(zero.px, plain.px);
  const Drawn bold = draw(dejavu, o, {}, Embolden{2, 2});
  EXPECT_EQ(bold.ink[0], plain.ink[0] - 2);
  EXPECT_EQ(bold.ink[1], plain.ink[1] - 2);
  EXPECT_EQ(bold.ink[2], plain.ink[2] + 2);
  EXPECT_EQ(bold.ink[3], plain.ink[3] + 2);
  // The counter of the O shrinks: its centre stays clear, its inner edge fills.
  EXPECT_EQ(bold.px[(52 * 100 + 38) * 4 + 3], 0);
}

}  // namespace
}  // namespace tovana::renderer
