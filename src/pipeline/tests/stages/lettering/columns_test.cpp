#include "pipeline/stages/lettering/columns.hpp"

#include "page/imaging.hpp"
#include "page/typeset.hpp"
#include "pipeline/context/tovana_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tovana::pipeline::columns {
namespace {

using page::Box;

constexpr scene::Rgba kBlack{0, 0, 0, 255};
constexpr scene::Rgba kWhite{255, 255, 255, 255};

page::Rgb8 filled(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return page::Rgb8(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v));
}

void paint(page::Rgb8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
           std::uint32_t y1, std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (unsigned c = 0; c < 3; ++c)
        image.at(x, y, c) = v;
}

TEST(ColumnsPercentile, InterpolatesBetweenRanksInTotalOrder) {
  const std::vector<float> four{4, 1, 3, 2};
  EXPECT_FLOAT_EQ(percentile(four, 90), 3.7f);
  EXPECT_FLOAT_EQ(percentile(four, 0), 1.0f);
  EXPECT_FLOAT_EQ(percentile(four, 100), 4.0f);
  const std::vector<float> one{7};
  EXPECT_FLOAT_EQ(percentile(one, 99), 7.0f);
  // NaN sorts after +inf.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> odd{nan, 5, -1};
  EXPECT_FLOAT_EQ(percentile(odd, 50), 5.0f);
  EXPECT_FLOAT_EQ(percentile(odd, 0), -1.0f);
  EXPECT_TRUE(std::isnan(percentile(odd, 100)));
}

TEST(ColumnsRuns, MergesRunsFewerThanSixApart) {
  struct Case {
    std::vector<float> profile;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases{
      {{}, {}},
      {{0, 5, 5, 0, 0, 0, 0, 0, 0, 5}, {{1, 3}, {9, 10}}},  // a gap of 6 stays open
      {{0, 5, 5, 0, 0, 0, 0, 0, 5}, {{1, 9}}},              // a gap of 5 closes
      {{5, 5, 0, 5}, {{0, 4}}},                             // a run reaching the end
      {{0, nan, 5, 0}, {}},                                 // a NaN threshold: nothing is above it
      {{0, 0, 0}, {}},                                      // nothing above a zero threshold
  };
  for (const Case& c : cases)
    EXPECT_EQ(runs(c.profile), c.runs) << ::testing::PrintToString(c.profile);
}

TEST(ColumnsCells, CountsCharactersThatAreNotWhiteSpace) {
  EXPECT_EQ(cells(""), 0u);
  EXPECT_EQ(cells("a b\tc\n"), 3u);
  EXPECT_EQ(cells("你好\u3000世界"), 4u);
  EXPECT_EQ(cells("\u00a0\u2003"), 0u);
}

TEST(ColumnsLuma, RoundsHalfAwayFromZero) {
  EXPECT_EQ(luma(0, 0, 0), 0);
  EXPECT_EQ(luma(255, 255, 255), 255);
  EXPECT_EQ(luma(255, 0, 0), 76);  // 76.245
  EXPECT_EQ(luma(0, 0, 255), 29);  // 29.07
}

// In 32-bit floats these sums are exactly halves and round up; in doubles they fall just below.
TEST(ColumnsLuma, IsComputedInFloats) {
  EXPECT_EQ(luma(0, 36, 12), 23);     // 22.499999999999996 in doubles
  EXPECT_EQ(luma(0, 80, 110), 60);    // 59.499999999999993
  EXPECT_EQ(luma(0, 152, 134), 105);  // 104.49999999999999
}

// Three dark columns of text, each 12 pixels wide and 100 tall, 40 pixels apart, on white.
struct ThreeColumns {
  page::Rgb8 page = filled(200, 200, 255);
  page::Rgb8 text_free = filled(200, 200, 255);
  page::Grey8 grey = page::to_grey(filled(200, 200, 255));
  Box bounds{20, 30, 140, 150};

  ThreeColumns() {
    for (std::uint32_t x : {30u, 70u, 110u})
      paint(page, x, 40, x + 12, 140, 0);
  }
};

TEST(ColumnsSplit, ThreeVerticalColumnsRunRightToLeft) {
  const ThreeColumns f;
  const auto ink = ink_mask(f.page, f.text_free, f.bounds);
  ASSERT_TRUE(ink);
  EXPECT_EQ(ink->box, (page::PixelRect{20, 30, 140, 150}));
  EXPECT_EQ(ink->cx0, 12u);
  EXPECT_EQ(ink->cy0, 22u);

  const Split s = split(ink, f.bounds);
  ASSERT_TRUE(s.split);
  ASSERT_EQ(s.boxes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const float left = 110.0f - 40.0f * static_cast<float>(i);
    const Box& b = s.boxes[i];
    EXPECT_LE(b.x0, left);
    EXPECT_GE(b.x1, left + 12);
    EXPECT_LT(b.x1 - b.x0, 24);
    EXPECT_LE(b.y0, 40);
    EXPECT_GE(b.y1, 140);
  }
}

TEST(ColumnsSplit, LinesAndEmptyBoxesAreNotSplit) {
  // One line of text: wider than it is tall, its row of ink full.
  page::Rgb8 line_page = filled(200, 200, 255);
  paint(line_page, 30, 60, 130, 72, 0);
  const page::Rgb8 white = filled(200, 200, 255);
  const Box line_box{20, 50, 140, 80};
  const Split line = split(ink_mask(line_page, white, line_box), line_box);
  EXPECT_FALSE(line.split);
  EXPECT_EQ(line.boxes, std::vector<Box>{line_box});

  // No ink removed at all.
  const Split blank = split(ink_mask(white, white, line_box), line_box);
  EXPECT_FALSE(blank.split);

  // A box outside the page or without area has no ink mask.
  for (const Box& b : {Box{50, 50, 50, 80}, Box{250, 10, 300, 40}, Box{-30, -30, -1, -1},
                       Box{std::nanf(""), 10, std::nanf(""), 40}})
    EXPECT_FALSE(ink_mask(line_page, white, b)) << b.x0 << "," << b.y0;
}

TEST(ColumnsGlyphStyle, FiftyGlyphPixelsDecideTheColour) {
  // Bright glyphs on a dark page: 49 of them are too few to judge and give black.
  for (const auto& [side, colour] :
       std::vector<std::pair<std::uint32_t, scene::Rgba>>{{7, kBlack}, {8, kWhite}}) {
    page::Rgb8 page = filled(60, 60, 0);
    const page::Rgb8 text_free = filled(60, 60, 0);
    paint(page, 20, 20, 20 + side, 20 + side, 255);
    const Box bounds{10, 10, 40, 40};
    const GlyphStyle style = glyph_style(page, text_free, bounds, std::vector<Box>{bounds});
    EXPECT_EQ(style, (GlyphStyle{colour, std::nullopt})) << side;
  }
}

TEST(ColumnsGlyphStyle, HaloAndOutlineDecisions) {
  const page::Rgb8 grey_ground = filled(60, 60, 128);
  const Box bounds{10, 10, 50, 50};
  const std::vector<Box> boxes{bounds};

  // Dark glyphs with a white halo.
  page::Rgb8 halo = grey_ground;
  paint(halo, 18, 18, 42, 42, 255);
  paint(halo, 20, 20, 40, 40, 0);
  EXPECT_EQ(glyph_style(halo, grey_ground, bounds, boxes), (GlyphStyle{kBlack, kWhite}));

  // White glyphs with a dark rim.
  page::Rgb8 rim = grey_ground;
  paint(rim, 18, 18, 42, 42, 0);
  paint(rim, 20, 20, 40, 40, 255);
  EXPECT_EQ(glyph_style(rim, grey_ground, bounds, boxes), (GlyphStyle{kWhite, kBlack}));

  // Plain dark glyphs.
  page::Rgb8 dark = grey_ground;
  paint(dark, 20, 20, 40, 40, 0);
  EXPECT_EQ(glyph_style(dark, grey_ground, bounds, boxes), (GlyphStyle{kBlack, std::nullopt}));

  // Glyph pixels outside every box do not count.
  EXPECT_EQ(glyph_style(halo, grey_ground, bounds, std::vector<Box>{{0, 0, 5, 5}}),
            (GlyphStyle{kBlack, std::nullopt}));
}

scene::Origin test_origin() {
  return scene::Origin::user();
}

TEST(ColumnsAsSet, LanguageBranchesOfASplitRegion) {
  const ThreeColumns f;
  const Split s = split(ink_mask(f.page, f.text_free, f.bounds), f.bounds);
  ASSERT_TRUE(s.split);
  const float median = s.boxes[1].x1 - s.boxes[1].x0;  // all three are equally wide
  const float size = std::max(std::trunc(0.92f * median), 8.0f);

  const auto letter = [&](std::string_view language, std::string_view translation = "hello") {
    return as_set(f.page, f.text_free, f.grey, f.bounds, translation, "source", language,
                  test_origin(), Around{});
  };

  // Any other language, and a Chinese tag other than the two, keep the region's own box.
  for (std::string_view language : {"fr", "zh-HK", "ja"}) {
    const RegionLettering own = letter(language);
    EXPECT_EQ(own.bounds, f.bounds) << language;
    EXPECT_FALSE(own.text) << language;
    EXPECT_EQ(own.typography.writing_mode, scene::WritingMode::Horizontal) << language;
    EXPECT_EQ(own.typography.color, kBlack) << language;
    EXPECT_EQ(own.typography.stroke_width, 0.0f) << language;
  }

  // English by its first two bytes: a horizontal box from the columns' top, left-aligned on the
  // columns since they lie in the left half of the page.
  const RegionLettering en = letter("en-GB");
  EXPECT_EQ(en.typography.writing_mode, scene::WritingMode::Horizontal);
  EXPECT_EQ(en.typography.size, size);
  EXPECT_EQ(en.typography.font_weight, 700);
  EXPECT_EQ(en.typography.stroke_width, 0.0f);
  EXPECT_FLOAT_EQ(en.bounds.x0, s.boxes.back().x0);
  EXPECT_FLOAT_EQ(en.bounds.y0, s.boxes.front().y0);
  EXPECT_FLOAT_EQ(en.bounds.x1, s.boxes.back().x0 + 12 * size);
  // Two lines' worth of height: the text's one line and one spare.
  EXPECT_FLOAT_EQ(en.bounds.y1, s.boxes.front().y0 + 2.5f * size);
  EXPECT_FALSE(en.text);

  // Traditional Chinese: vertical columns of its own, inside the region horizontally.
  const RegionLettering zh = letter("zh-Hant", "你好世界");
  EXPECT_EQ(zh.typography.writing_mode, scene::WritingMode::Vertical);
  EXPECT_EQ(zh.typography.alignment, scene::TextAlignment::Start);
  EXPECT_TRUE(zh.typography.auto_fit);
  EXPECT_EQ(zh.typography.size, size);
  EXPECT_FALSE(zh.typography.letter_spacing);
  EXPECT_EQ(zh.typography.preferred_font, stages::service::lettering_font("zh-Hant"));
  EXPECT_EQ(zh.typography.origin, test_origin());
  EXPECT_FALSE(zh.text);
  EXPECT_GE(zh.bounds.x0, f.bounds.x0 - 1);
  EXPECT_LE(zh.bounds.x1, f.bounds.x1);
  EXPECT_FLOAT_EQ(zh.bounds.y0, s.boxes.front().y0);
  // One column of 40 pixels' pitch, centred on the rightmost source column.
  const float right_centre = s.boxes.front().centre_x();
  EXPECT_FLOAT_EQ(zh.bounds.x1, right_centre + 20);
  EXPECT_FLOAT_EQ(*zh.typography.line_height, std::round(40 / size * 1000) / 1000);
}

TEST(ColumnsAsSet, ChineseWordsBecomeOneColumnEach) {
  const ThreeColumns f;
  const RegionLettering three = as_set(f.page, f.text_free, f.grey, f.bounds, "一 二 三", "",
                                       "zh-Hans", test_origin(), Around{});
  EXPECT_EQ(three.text, std::optional<std::string>("一\n二\n三"));

  // More words than columns: the lines stay as they are.
  const RegionLettering four = as_set(f.page, f.text_free, f.grey, f.bounds, "一 二 三 四", "",
                                      "zh-Hans", test_origin(), Around{});
  EXPECT_FALSE(four.text);
}

TEST(ColumnsAsSet, EnglishBoxKeepsClearOfNeighbours) {
  const ThreeColumns f;
  const Split s = split(ink_mask(f.page, f.text_free, f.bounds), f.bounds);
  const float size = std::trunc(0.92f * (s.boxes[1].x1 - s.boxes[1].x0));
  const float ux1 = s.boxes.front().x1;
  // A neighbour to the right, beside the columns vertically.
  Around around;
  around.others = {{ux1 + 20, 50, ux1 + 60, 90}};
  const RegionLettering en =
      as_set(f.page, f.text_free, f.grey, f.bounds, "hi", "", "en", test_origin(), around);
  EXPECT_FLOAT_EQ(en.bounds.x1, (ux1 + ux1 + 20) / 2 - size / 4);

  // A panel holding the columns bounds the box on the right.
  Around panel;
  panel.panels = {{300, 0, 400, 200}, {0, 0, 160, 200}};
  const RegionLettering in_panel =
      as_set(f.page, f.text_free, f.grey, f.bounds, "hi", "", "en", test_origin(), panel);
  EXPECT_FLOAT_EQ(in_panel.bounds.x1, 160 - size / 2);
}

TEST(ColumnsAsSet, SingleBoxSizedFromTheRemovedInk) {
  // One line of text, 12 pixels tall and 100 wide.
  page::Rgb8 page = filled(200, 200, 255);
  paint(page, 30, 60, 130, 72, 0);
  const page::Rgb8 text_free = filled(200, 200, 255);
  const page::Grey8 grey = page::to_grey(text_free);
  const Box bounds{20, 50, 140, 80};
  const auto ink = ink_mask(page, text_free, bounds);
  ASSERT_TRUE(ink);
  std::uint32_t top = 1000, bottom = 0, left = 1000, right = 0;
  for (std::uint32_t y = 50; y < 80; ++y)
    for (std::uint32_t x = 20; x < 140; ++x)
      if (ink->ink(x, y)) {
        top = std::min(top, y), bottom = std::max(bottom, y);
        left = std::min(left, x), right = std::max(right, x);
      }
  const float ink_h = static_cast<float>(bottom - top + 1);
  const float ink_w = static_cast<float>(right - left + 1);
  const float size = std::max(std::floor(0.92f * ink_h), 14.0f);

  const RegionLettering en =
      as_set(page, text_free, grey, bounds, "hi", "", "en-US", test_origin(), Around{});
  EXPECT_EQ(en.bounds, bounds);
  EXPECT_EQ(en.typography.size, size);
  EXPECT_EQ(en.typography.font_weight, 700);
  EXPECT_FALSE(en.typography.letter_spacing);

  // Chinese with one source line spreads its characters over the line's width.
  const RegionLettering zh =
      as_set(page, text_free, grey, bounds, "你好", "这是一行", "zh-Hans", test_origin(), Around{});
  const float spacing = std::clamp((std::max(ink_w - ink_h, 0.0f) / 3) / size - 1, 0.0f, 3.0f);
  ASSERT_TRUE(zh.typography.letter_spacing);
  EXPECT_FLOAT_EQ(*zh.typography.letter_spacing, std::round(spacing * 100) / 100);
  EXPECT_GT(*zh.typography.letter_spacing, 0);

  // Two source lines: no letter spacing.
  const RegionLettering two = as_set(page, text_free, grey, bounds, "你好", "这是\r\n一行",
                                     "zh-Hans", test_origin(), Around{});
  EXPECT_FALSE(two.typography.letter_spacing);
}

TEST(ColumnsAsSet, DegenerateBoxTakesTheDerivedTypography) {
  page::Rgb8 page = filled(100, 100, 255);
  paint(page, 40, 40, 60, 60, 0);
  const page::Rgb8 text_free = filled(100, 100, 255);
  const page::Grey8 grey = page::to_grey(text_free);
  const Box bounds{50, 20, 50, 80};
  const RegionLettering out =
      as_set(page, text_free, grey, bounds, "hi", "", "en", test_origin(), Around{});
  const page::Typography derived =
      page::typeset::typography(grey, bounds, false, stages::service::lettering_font("en"), 700);
  EXPECT_EQ(out.bounds, bounds);
  EXPECT_FALSE(out.text);
  EXPECT_EQ(out.typography.color, kBlack);
  EXPECT_FALSE(out.typography.stroke_color);
  EXPECT_EQ(out.typography.stroke_width, 0.0f);
  EXPECT_EQ(out.typography.size, derived.size);

  // A text-free image of another size measures nothing.
  const RegionLettering odd = as_set(page, filled(50, 50, 255), grey, Box{30, 30, 70, 70}, "hi", "",
                                     "en", test_origin(), Around{});
  EXPECT_EQ(odd.bounds, (Box{30, 30, 70, 70}));
  EXPECT_EQ(odd.typography.color, kBlack);
  EXPECT_FALSE(odd.typography.stroke_color);
}

}  // namespace
}  // namespace tovana::pipeline::columns
