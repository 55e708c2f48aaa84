#include "renderer/text/glyph_outlines.hpp"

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
  return SharedBytes::adopt({std::istreambuf_iterator<char>(in), {}});
}

std::uint32_t glyph_of(const SharedBytes& bytes, char32_t ch) {
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_codepoint_t glyph = 0;
  hb_font_get_nominal_glyph(font, ch, &glyph);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return glyph;
}

struct Drawn {
  std::vector<std::uint8_t> px;
  Box ink{1 << 20, 1 << 20, 0, 0};
};

Drawn draw(const SharedBytes& font, std::uint32_t glyph, std::vector<std::int16_t> coords = {},
           std::optional<Embolden> embolden = std::nullopt) {
  static auto outlines = harfbuzz_glyph_outlines();
  GlyphRun run;
  run.font = {font, 0, FontHandle::next_id()};
  run.font_size = 48;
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
      if (d.px[(y * kSide + x) * 4 + 3] == 0) continue;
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

// A variable TrueType font of our own with one axis ("wght") and one glyph, a square from
// (100, 0) to (600, 700) whose right edge moves 200 units out at the axis maximum.
SharedBytes variable_square_font() {
  struct Out {
    std::vector<std::uint8_t> b;
    void u16(unsigned v) { b.push_back(std::uint8_t(v >> 8)), b.push_back(std::uint8_t(v)); }
    void u32(std::uint32_t v) { u16(v >> 16), u16(v & 0xffff); }
  };
  Out head;
  head.u32(0x00010000), head.u32(0), head.u32(0), head.u32(0x5F0F3CF5), head.u16(0);
  head.u16(1000);  // units per em
  for (int i = 0; i < 4; ++i)
    head.u32(0);                                                    // created, modified
  head.u16(100), head.u16(0), head.u16(800), head.u16(700);         // bounds
  head.u16(0), head.u16(8), head.u16(2), head.u16(1), head.u16(0);  // long loca offsets
  Out maxp;
  maxp.u32(0x00005000), maxp.u16(2);
  Out glyf;  // glyph 0 is empty
  glyf.u16(1), glyf.u16(100), glyf.u16(0), glyf.u16(600), glyf.u16(700);
  glyf.u16(3), glyf.u16(0);  // end point of the contour, no instructions
  for (int i = 0; i < 4; ++i)
    glyf.b.push_back(0x01);  // on-curve, 16-bit deltas
  for (int dx : {100, 500, 0, -500})
    glyf.u16(std::uint16_t(dx));
  for (int dy : {0, 0, 700, 0})
    glyf.u16(std::uint16_t(dy));
  Out loca;
  loca.u32(0), loca.u32(0), loca.u32(std::uint32_t(glyf.b.size()));
  Out fvar;
  fvar.u16(1), fvar.u16(0), fvar.u16(16), fvar.u16(2), fvar.u16(1), fvar.u16(20), fvar.u16(0),
      fvar.u16(8);
  fvar.b.insert(fvar.b.end(), {'w', 'g', 'h', 't'});
  fvar.u32(100 << 16), fvar.u32(400 << 16), fvar.u32(900 << 16), fvar.u16(0), fvar.u16(256);
  Out gvar;
  gvar.u16(1), gvar.u16(0), gvar.u16(1), gvar.u16(0), gvar.u32(28), gvar.u16(2), gvar.u16(0),
      gvar.u32(28);
  gvar.u16(0), gvar.u16(0), gvar.u16(15), gvar.u16(0);        // offsets / 2, then padding
  gvar.u16(1), gvar.u16(10);                                  // one tuple; its data 10 bytes in
  gvar.u16(19), gvar.u16(0x8000 | 0x2000), gvar.u16(0x4000);  // peak at +1, own points
  gvar.b.push_back(0);                                        // all points, phantoms included
  gvar.b.push_back(0x40 | 7);
  for (int dx : {0, 200, 200, 0, 0, 0, 0, 0})
    gvar.u16(std::uint16_t(dx));
  gvar.b.push_back(0x80 | 7);
  gvar.b.push_back(0);
  const std::vector<std::pair<const char*, Out*>> tables = {{"fvar", &fvar}, {"glyf", &glyf},
                                                            {"gvar", &gvar}, {"head", &head},
                                                            {"loca", &loca}, {"maxp", &maxp}};
  Out font;
  font.u32(0x00010000), font.u16(unsigned(tables.size())), font.u16(64), font.u16(2), font.u16(32);
  std::uint32_t offset = 12 + 16 * std::uint32_t(tables.size());
  for (const auto& [tag, table] : tables) {
    font.b.insert(font.b.end(), tag, tag + 4);
    font.u32(0), font.u32(offset), font.u32(std::uint32_t(table->b.size()));
    offset += (std::uint32_t(table->b.size()) + 3) & ~3u;
  }
  for (const auto& [tag, table] : tables) {
    font.b.insert(font.b.end(), table->b.begin(), table->b.end());
    while (font.b.size() % 4 != 0)
      font.b.push_back(0);
  }
  return SharedBytes::adopt(std::move(font.b));
}

TEST(HarfBuzzGlyphOutlines, VariationCoordinatesChangeTheInkWidth) {
  const SharedBytes font = variable_square_font();
  // 48 px per em: 24 px wide at the default and below, 33.6 px at the axis maximum.
  const Drawn plain = draw(font, 1);
  const Drawn light = draw(font, 1, {-16384});
  const Drawn bold = draw(font, 1, {16384});
  EXPECT_EQ(plain.ink, (Box{24, 36, 49, 70}));
  EXPECT_EQ(light.ink, plain.ink);
  EXPECT_EQ(bold.ink, (Box{24, 36, 59, 70}));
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
