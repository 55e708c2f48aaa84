/*
 * Checks shape_segment, which shapes one line segment of text into a ShapedSegment. It takes
 * per-byte bidi levels and SegmentShaping options, and returns runs, width, trailing space,
 * content end, penalty and an optional hyphen suffix. shape_segment_unscaled and finish_segment
 * split the same work into a pass in font units and a per-size finish, and the last test requires
 * them to match direct shaping exactly. Two faces are loaded once per suite. horizontal stores its
 * face in the static faces_ array and points the span at it, so every SegmentShaping built this
 * way shares that single slot.
 */
#include "renderer/text/shaped_segment.hpp"

#include "renderer/fonts/font_system.hpp"
#include "renderer/tests/font_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovana::renderer::layout {
namespace {

using segment::LineSegment;

class ShapedSegmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new testing::PrivateFonts();
    system_ =
        FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_->factory()).release();
    cn_ = new Font(*system_->query_family("Source Han Sans CN"));
    comic_ = new Font(*system_->query_family("Comic Neue"));
  }
  static void TearDownTestSuite() {
    delete cn_;
    delete comic_;
    delete system_;
    delete installed_;
  }

  // Each call overwrites faces_[0], which changes the face of any earlier SegmentShaping that
  // still points at faces_.
  static SegmentShaping horizontal(const Font* face) {
    SegmentShaping s;
    faces_[0] = face;
    s.faces = std::span<const Font* const>(faces_, 1);
    s.size = 30;
    return s;
  }
  // Turns on the OpenType vert and vrt2 features for the whole text, together with the vertical
  // flag, on the Chinese face.
  static SegmentShaping vertical() {
    SegmentShaping s = horizontal(cn_);
    s.vertical = true;
    s.features = {{HB_TAG('v', 'e', 'r', 't'), 1, 0, HB_FEATURE_GLOBAL_END},
                  {HB_TAG('v', 'r', 't', '2'), 1, 0, HB_FEATURE_GLOBAL_END}};
    return s;
  }
  static ShapedSegment make(std::string_view text, const SegmentShaping& s,
                            std::optional<LineSegment> seg = std::nullopt) {
    // All levels are 0, so every byte is shaped left-to-right.
    const std::vector<std::uint8_t> levels(text.size(), 0);
    // Unless given a segment, this uses one that covers the whole text, ends without a hard break
    // and takes no hyphen.
    const LineSegment whole = seg.value_or(LineSegment{0, text.size(), text.size(), false, false});
    auto out = shape_segment(text, levels, whole, s);
    EXPECT_TRUE(out) << out.error().full_text();
    return out ? std::move(*out) : ShapedSegment{};
  }
  static std::vector<std::uint32_t> glyph_ids(const ShapedSegment& seg) {
    std::vector<std::uint32_t> out;
    for (const auto& r : seg.runs)
      for (const auto& g : r.glyphs)
        out.push_back(g.glyph_id);
    return out;
  }
  static std::vector<shape::ShapedGlyph> glyphs(const ShapedSegment& seg) {
    std::vector<shape::ShapedGlyph> out;
    for (const auto& r : seg.runs)
      out.insert(out.end(), r.glyphs.begin(), r.glyphs.end());
    return out;
  }
  // Converts the glyph's ink width from font units to layout units by size / x scale. For example,
  // a width of 500 at a scale of 1000 and size 30 gives 15.
  static float ink_width(const shape::ShapedGlyph& g, float size) {
    hb_glyph_extents_t e{};
    EXPECT_TRUE(hb_font_get_glyph_extents(g.face->hb_font(), g.glyph_id, &e));
    int xs = 0, ys = 0;
    hb_font_get_scale(g.face->hb_font(), &xs, &ys);
    return std::abs(static_cast<float>(e.width)) * size / static_cast<float>(xs);
  }

  static testing::PrivateFonts* installed_;
  static FontSystem* system_;
  static Font *cn_, *comic_;
  static const Font* faces_[1];
};
testing::PrivateFonts* ShapedSegmentTest::installed_ = nullptr;
FontSystem* ShapedSegmentTest::system_ = nullptr;
Font *ShapedSegmentTest::cn_, *ShapedSegmentTest::comic_;
const Font* ShapedSegmentTest::faces_[1];

TEST_F(ShapedSegmentTest, VerticalTextIsShapedFullwidth) {
  const auto seg = make("A1%", vertical());
  // In vertical text, ASCII letters, digits and signs take the same glyphs as their fullwidth
  // forms, yet clusters keep the one-byte offsets of the original text.
  EXPECT_EQ(glyph_ids(seg), glyph_ids(make("\uFF21\uFF11\uFF05", vertical())));
  std::vector<std::uint32_t> clusters;
  for (const auto& g : glyphs(seg))
    clusters.push_back(g.cluster);
  EXPECT_EQ(clusters, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_GT(seg.width, 0);
  EXPECT_EQ(seg.content_end, 3u);

  // The ellipsis takes its vertical form and, asked to, is centred in its cell.
  auto centred = vertical();
  centred.center_punctuation = true;
  const auto dots = make("\u2026", centred);
  // U+2026 is shaped with the glyph of its vertical presentation form, U+FE19.
  EXPECT_EQ(glyph_ids(dots), glyph_ids(make("\uFE19", vertical())));
  const auto g = glyphs(dots).at(0);
  hb_glyph_extents_t e{};
  ASSERT_TRUE(hb_font_get_glyph_extents(g.face->hb_font(), g.glyph_id, &e));
  const float scale = 30.0f / static_cast<float>(hb_face_get_upem(g.face->hb_face()));
  // Centring moves the ink centre, x bearing plus half the width, onto the origin. The y offset
  // adds half the (negative) advance, so the ink sits midway down the cell.
  EXPECT_NEAR(g.x_offset, -(2 * e.x_bearing + e.width) * scale / 2, 1e-3);
  EXPECT_NEAR(g.y_offset, g.y_advance / 2 - (2 * e.y_bearing + e.height) * scale / 2, 1e-3);
}

TEST_F(ShapedSegmentTest, MarksAreGroupedInJapaneseText) {
  auto s = horizontal(cn_);
  s.cjk_marks = true;
  for (std::string_view text : {"\u3042!?", "\u3042\uFF01\uFF1F"}) {
    SCOPED_TRACE(std::string(text));
    const auto gs = glyphs(make(text, s));
    ASSERT_EQ(gs.size(), 3u);
    // At size 30, a mark followed by another mark advances by its ink width plus 0.04 em, which is
    // 1.2 units. The last mark of the group advances by its ink width alone.
    EXPECT_NEAR(gs[1].x_advance, ink_width(gs[1], 30) + 0.04f * 30, 1e-3);
    EXPECT_NEAR(gs[2].x_advance, ink_width(gs[2], 30), 1e-3);
  }

  // Vertically two marks share one cell, side by side; four make a group of three and a single.
  const auto v = [&] {
    auto vs = vertical();
    vs.cjk_marks = true;
    return vs;
  }();
  const auto two = glyphs(make("\u3042!!", v));
  ASSERT_EQ(two.size(), 3u);
  // The first mark advances zero, so both marks share one cell; the second then advances the full
  // size, -30.
  EXPECT_EQ(two[1].y_advance, 0);
  EXPECT_NEAR(two[2].y_advance, -30, 1e-3);
  EXPECT_LT(two[1].x_offset, two[2].x_offset);
  const auto four = glyphs(make("!!!!", v));
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0].y_advance, 0);
  EXPECT_EQ(four[1].y_advance, 0);
  EXPECT_NEAR(four[2].y_advance, -30, 1e-3);
  // The fourth mark stands alone and is placed exactly as a single mark would be.
  EXPECT_EQ(four[3].x_offset, glyphs(make("!", v)).at(0).x_offset);
}

TEST_F(ShapedSegmentTest, SpacesTrailingAndPenalties) {
  auto s = horizontal(comic_);
  const auto spaces = make("   ", s);
  // A segment of spaces only has no content, and all of its width counts as trailing.
  EXPECT_EQ(spaces.content_end, 0u);
  EXPECT_GT(spaces.width, 0);
  EXPECT_EQ(spaces.trailing, spaces.width);

  const std::string text = "into the house";
  // Bytes 5 to 9 are "the ", so content ends at byte 8, before the space, and the first glyph is
  // at cluster 5.
  const LineSegment the{5, 9, 9, false, false};
  EXPECT_EQ(make(text, s, the).penalty, 0);  // no balloon
  s.balloon = true;
  const auto seg = make(text, s, the);
  // Only when balloon is set does this segment carry a penalty, here 300.
  EXPECT_EQ(seg.penalty, 300);
  EXPECT_EQ(seg.content_end, 8u);
  EXPECT_GT(seg.trailing, 0);
  EXPECT_LT(seg.trailing, seg.width);
  EXPECT_EQ(glyphs(seg).front().cluster, 5u);

  // Letter and word spacing widen every glyph, spaces twice.
  auto spaced = horizontal(comic_);
  spaced.letter_spacing = 2;
  spaced.word_spacing = 3;
  const auto wide = make("a b", spaced);
  const auto plain = make("a b", horizontal(comic_));
  // Each of the three glyphs gains 2 units of letter spacing and the space also gains 3 of word
  // spacing: 3 × 2 + 3 = 9.
  EXPECT_NEAR(wide.width, plain.width + 3 * 2 + 3, 1e-3);
}

TEST_F(ShapedSegmentTest, HyphenSuffix) {
  const std::string text = "hyphenation";
  // The segment "hy" asks for a hyphen, so a suffix is shaped whose glyph takes cluster 2, the
  // segment's end.
  const auto seg = make(text, horizontal(comic_), LineSegment{0, 2, 2, false, true});
  ASSERT_TRUE(seg.suffix);
  ASSERT_FALSE(seg.suffix->runs.empty());
  EXPECT_GT(seg.suffix->width, 0);
  EXPECT_EQ(seg.suffix->runs[0].glyphs.at(0).cluster, 2u);
  EXPECT_FALSE(make(text, horizontal(comic_), LineSegment{0, 2, 2, false, false}).suffix);
}

TEST_F(ShapedSegmentTest, ShapingOnceInFontUnitsMatchesShapingAtEachSize) {
  // Latin with a fallback face of another units per em (DejaVu Sans has 2048, Comic Neue 1000).
  const std::string_view text = "Hi \u2713 there ";
  // A copied Font that lives only for this test.
  const Font dejavu = *system_->query_family("DejaVu Sans");
  ASSERT_NE(hb_face_get_upem(dejavu.hb_face()), hb_face_get_upem(comic_->hb_face()));
  std::vector<const Font*> faces{comic_, &dejavu};
  auto s = horizontal(comic_);
  // Replaces the span into faces_ with this local vector, which must outlive every use of s below.
  s.faces = faces;
  const std::vector<std::uint8_t> levels(text.size(), 0);
  const LineSegment whole{0, text.size(), text.size(), false, false};
  const auto unscaled = shape_segment_unscaled(text, levels, whole, s);
  ASSERT_TRUE(unscaled) << unscaled.error().full_text();
  // Sizes that are not round numbers exercise the scaling, which has to be identical in both
  // paths.
  for (float size : {7.3f, 16.0f, 29.9f, 113.0f}) {
    s.size = size;
    const auto finished = finish_segment(text, *unscaled, s);
    shape::ShapeOptions options;
    options.size = size;
    auto direct = shape::shape_script_runs(text, faces, options);
    ASSERT_TRUE(direct);
    std::vector<shape::ShapedGlyph> want;
    for (const auto& r : *direct)
      want.insert(want.end(), r.glyphs.begin(), r.glyphs.end());
    const auto got = glyphs(finished);
    ASSERT_EQ(got.size(), want.size());
    // Glyph 3 is the check mark, which Comic Neue lacks, so it must come from the fallback face.
    EXPECT_EQ(got.at(3).face, &dejavu);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].face, want[i].face);
      EXPECT_EQ(got[i].glyph_id, want[i].glyph_id);
      // Bit for bit: the same factor applied to the same font units.
      EXPECT_EQ(got[i].x_advance, want[i].x_advance) << size << " " << i;
      EXPECT_EQ(got[i].y_offset, want[i].y_offset) << size << " " << i;
    }
  }
}

}  // namespace
}  // namespace tovana::renderer::layout
