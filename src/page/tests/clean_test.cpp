#include "page/clean.hpp"

#include "fixtures.hpp"
#include "page/imaging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovana::page::clean {
namespace {

using testing::paint;
using testing::rect_polygon;
using testing::rgb_page;

// Light colours that are neither one colour nor dark strokes.
void noise(Rgb8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
           std::uint32_t seed = 7) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (unsigned c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        image.at(x, y, c) = std::uint8_t(170 + (seed >> 24) % 86);
      }
}

void letters(Rgb8& image, std::uint32_t x0, std::uint32_t y0) {
  for (std::uint32_t i = 0; i < 5; ++i)
    paint(image, x0 + 10 + i * 16, y0 + 12, x0 + 18 + i * 16, y0 + 26, 0);
}

const Box kArea{100, 100, 200, 140};

enum class Ground { kWhite, kNoise, kBar };

Rgb8 page_with(Ground ground) {
  Rgb8 page = rgb_page(400, 300);
  if (ground == Ground::kNoise) noise(page, 60, 60, 240, 180);
  if (ground == Ground::kBar) paint(page, 0, 115, 400, 130, 0);
  if (ground != Ground::kNoise) letters(page, 100, 100);
  return page;
}

PageLayout layout_with(std::optional<std::uint64_t> bubble) {
  PageLayout l;
  l.bubbles = {rect_polygon(98, 98, 202, 142), rect_polygon(50, 50, 250, 200)};
  l.texts = {LayoutText{bubble, kArea, false}};
  return l;
}

TEST(Treat, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    bool translated;
    bool clean_sfx;
    std::optional<std::uint64_t> bubble;  // 0 hugs the text, 1 is a roomy balloon
    Ground ground;
    Treatment expected;
  };
  const std::string sfx = "sfx";
  const Box grown_area{92, 92, 208, 148};
  const std::vector<Case> cases = {
      {"sfx in bubble, one colour", sfx, true, true, 0, Ground::kWhite,
       Clean{{0, kArea}, Method::kWhiteFill}},
      {"sfx, no bubble, one colour",
       sfx,
       true,
       true,
       {},
       Ground::kWhite,
       Clean{{{}, kArea}, Method::kPlainFill}},
      {"sfx, no bubble, busy",
       sfx,
       true,
       true,
       {},
       Ground::kNoise,
       Clean{{{}, kArea}, Method::kRestore}},
      {"sfx in bubble, busy", sfx, true, true, 0, Ground::kNoise,
       Clean{{0, kArea}, Method::kRestore}},
      {"sfx kept", sfx, true, false, 0, Ground::kWhite, Clean{{0, kArea}, Method::kKeep}},
      {"untranslated sfx kept",
       sfx,
       false,
       true,
       {},
       Ground::kWhite,
       Clean{{{}, kArea}, Method::kKeep}},
      {"dialogue in balloon",
       {},
       true,
       true,
       1,
       Ground::kNoise,
       Clean{{1, kArea}, Method::kWhiteFill}},
      {"free text, one colour", {}, true, true, {}, Ground::kWhite, FillGrown{grown_area}},
      {"free text, busy", {}, true, true, {}, Ground::kNoise, Clean{{{}, kArea}, Method::kRestore}},
      {"free text, solid run from outside",
       {},
       true,
       true,
       {},
       Ground::kBar,
       Clean{{{}, kArea}, Method::kRestore}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rgb8 page = page_with(c.ground);
    const PageLayout layout = layout_with(c.bubble);
    const Region region{c.kind, 3, kArea, false, false, c.translated};
    const CleanPage input{page, layout, std::span(&region, 1), nullptr, c.clean_sfx};
    EXPECT_EQ(treat(input, region, page), c.expected);
  }
}

TEST(Treat, LeaveAndManualComeFirst) {
  const Rgb8 page = page_with(Ground::kWhite);
  const PageLayout layout = layout_with(0);
  const CleanPage input{page, layout, {}, nullptr, true};
  EXPECT_EQ(treat(input, Region{"sfx", 0, kArea, true, true, true}, page), Treatment{Leave{}});
  EXPECT_EQ(treat(input, Region{"sfx", 0, kArea, false, true, true}, page), Treatment{Manual{}});
}

TEST(Treat, IntersectionOverUnionOfNineTenthsMatchesAndTheFirstMatchWins) {
  const Rgb8 page = page_with(Ground::kNoise);
  const Region region{{}, 0, kArea, false, false, false};
  const LayoutText exact{1, kArea, false};
  for (const float x1 : {190.0f, 189.9f}) {
    SCOPED_TRACE(x1);
    PageLayout layout = layout_with({});
    const LayoutText first{{}, {100, 100, x1, 140}, false};
    layout.texts = {first, exact};
    const CleanPage input{page, layout, {}, nullptr, true};
    const Treatment expected = x1 == 190.0f ? Treatment{Clean{first, Method::kRestore}}
                                            : Treatment{Clean{exact, Method::kWhiteFill}};
    EXPECT_EQ(treat(input, region, page), expected);
  }
  // No match and no kind: no bubble, no sound-effect mark.
  PageLayout none;
  const CleanPage input{page, none, {}, nullptr, true};
  EXPECT_EQ(treat(input, region, page),
            (Treatment{Clean{LayoutText{{}, kArea, false}, Method::kRestore}}));
}

TEST(Clean, GrownAddsFivePercentAtLeastEight) {
  EXPECT_EQ(grown({100, 100, 110, 110}, 1000, 1000), (PixelRect{92, 92, 118, 118}));
  EXPECT_EQ(grown({100, 100, 500, 200}, 1000, 1000), (PixelRect{80, 80, 520, 220}));
  EXPECT_EQ(grown({3, 3, 13, 995}, 1000, 1000), (PixelRect{0, 0, 62, 1000}));
  EXPECT_EQ(grown_margin({5, 5, 5, 5}), 8u);
}

TEST(Clean, KindOf) {
  EXPECT_EQ(kind_of({"sfx", 0, {}, false, false, true}), "sfx");
  EXPECT_EQ(kind_of({{}, 0, {}, false, false, true}), "dialogue");
  EXPECT_EQ(kind_of({{}, 0, {}, false, false, false}), std::nullopt);
}

TEST(TextFree, CoversMoreThanHalf) {
  TextFree tf;
  const PixelRect r{10, 10, 20, 20};
  EXPECT_TRUE(tf.covers(r));
  tf.areas = std::vector<PixelRect>{{0, 0, 15, 100}};
  EXPECT_FALSE(tf.covers(r));  // exactly half
  EXPECT_FALSE(tf.covers({10, 10, 20, 10}));
  tf.areas = std::vector<PixelRect>{{0, 0, 15, 100}, {12, 0, 16, 100}};
  EXPECT_TRUE(tf.covers(r));  // 6 of 10 columns, the overlap counted once
  tf.areas = std::vector<PixelRect>{{0, 0, 16, 15}, {0, 15, 14, 100}, {30, 0, 40, 100}};
  EXPECT_FALSE(tf.covers(r));  // 30 + 20 of 100
}

// The tones of a text-free image whose ring is one grey, mapped onto a page whose ring spreads
// by `step`: the spread of the text-free ring counts as 8, so gain = step / 8 within
// [0.3, 1.5]. The text-free green and blue are 50 and 150, so the mapped blue minus green is
// 100 x gain.
float gain_for(std::uint8_t step) {
  Rgb8 page = rgb_page(400, 400, 100);
  paint(page, 200, 0, 400, 400, std::uint8_t(100 + step), 0, 0);
  Rgb8 text_free = rgb_page(400, 400);
  paint(text_free, 0, 0, 400, 400, 100, 50, 150);
  Rgb8 work = text_free;
  tone_match(work, text_free, page, {150, 150, 250, 250});
  EXPECT_EQ(work.at(133, 133, 0), work.at(266, 266, 0));  // written 15 around the rectangle
  EXPECT_EQ(work.at(134, 134, 1), work.at(134, 134, 1));
  EXPECT_EQ(work.at(100, 100, 2), 150);  // and no further
  return float(work.at(200, 200, 2) - work.at(200, 200, 1)) / 100;
}

TEST(ToneMatch, ConstantTextFreeRingCountsAsSpreadEight) {
  EXPECT_NEAR(gain_for(4), 0.5f, 0.015f);
  EXPECT_NEAR(gain_for(0), 0.3f, 0.015f);
  EXPECT_NEAR(gain_for(40), 1.5f, 0.015f);
}

TEST(PasteAreas, FilledPixelsKeepTheirFill) {
  const Rgb8 page = rgb_page(60, 60, 0);
  const Rgb8 work = rgb_page(60, 60, 200);
  Rgb8 target = page;
  Mask mask(60, 60);
  paint(target, 20, 20, 30, 30, 50);
  testing::paint(mask, 20, 20, 30, 30, 255);
  const PixelRect rect{15, 15, 35, 35};
  paste_areas(page, work, std::span(&rect, 1), target, mask);
  EXPECT_EQ(target.at(25, 25), 50);
  EXPECT_EQ(mask.at(25, 25), 255);
  EXPECT_EQ(target.at(16, 16), 200);  // well inside the grown and blurred mask
  EXPECT_EQ(mask.at(16, 16), 255);
  EXPECT_GT(target.at(4, 25), 0);  // soft edge: 11 pixels out, 5 past the growth
  EXPECT_LT(target.at(4, 25), 200);
  EXPECT_EQ(target.at(2, 25), 0);  // beyond growth and blur
  EXPECT_EQ(mask.at(2, 25), 0);
}

TEST(PasteAreas, MatchesTheWholePageComputation) {
  // Rectangles near the edges, far apart, and some within reach of each other's soft edges: the
  // soft mask built over their surroundings only must give what the whole page gives.
  const Rgb8 page = rgb_page(120, 90, 10);
  const Rgb8 work = rgb_page(120, 90, 250);
  const std::vector<PixelRect> rects = {{0, 3, 9, 20},      {100, 70, 120, 90}, {50, 40, 52, 41},
                                        {60, 60, 70, 65},   {80, 5, 90, 10},    {35, 3, 40, 8},
                                        {110, 20, 115, 25}, {62, 30, 64, 32}};
  Rgb8 target = page;
  Mask mask(120, 90);
  paste_areas(page, work, rects, target, mask);
  // The reference: the soft mask over the whole page, as the definition reads.
  Mask m(120, 90);
  for (const PixelRect& r : rects)
    testing::paint(m, r.x0, r.y0, r.x1, r.y1, 255);
  const Grey8 soft = gaussian_blur(dilate(m, 6), 3.0f);
  for (std::uint32_t y = 0; y < 90; ++y)
    for (std::uint32_t x = 0; x < 120; ++x) {
      const float a = float(soft.at(x, y)) / 255;
      const auto expected = std::uint8_t(std::round((1 - a) * 10 + a * 250));
      ASSERT_EQ(target.at(x, y), expected) << x << ", " << y;
      ASSERT_EQ(mask.at(x, y), soft.at(x, y) ? 255 : 0);
    }
}

TEST(CleanPage, TextFreeOfAnotherSizeRestoresNothing) {
  Rgb8 page = page_with(Ground::kNoise);
  letters(page, 300, 220);
  PageLayout layout;
  const std::vector<Region> regions = {
      {{}, 4, kArea, false, false, true},
      {{}, 5, {300, 220, 390, 260}, false, true, true},
      {{}, 6, {300, 20, 390, 60}, true, false, true},
  };
  TextFree tf{rgb_page(399, 300), std::nullopt};
  const Cleaned out = clean::clean({page, layout, regions, &tf, true});
  EXPECT_EQ(out.left, (std::vector<LeftRegion>{{4, {92, 92, 208, 148}}}));
  EXPECT_TRUE(out.matched.empty());
  EXPECT_EQ(out.pasted, 0u);
  // The manual region is painted white, the region left alone untouched.
  EXPECT_EQ(out.image.at(312, 235), 255);
  EXPECT_EQ(out.mask.at(312, 235), 255);
  EXPECT_EQ(out.mask.at(310, 30), 0);
  EXPECT_EQ(out.image.at(150, 120), page.at(150, 120));
}

TEST(CleanPage, RestoresFromTheTextFreeImage) {
  // A smooth ground, so that the tones of the ring carry over one to one.
  Rgb8 text_free = rgb_page(400, 300);
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 400; ++x)
      for (unsigned c = 0; c < 3; ++c)
        text_free.at(x, y, c) = std::uint8_t(x / 2 + c * 20);
  Rgb8 page = text_free;
  letters(page, 100, 100);
  PageLayout layout;
  const Region region{{}, 9, kArea, false, false, true};
  TextFree tf{text_free, std::vector<PixelRect>{{0, 0, 400, 300}}};
  const Cleaned out = clean::clean({page, layout, std::span(&region, 1), &tf, true});
  EXPECT_TRUE(out.left.empty());
  EXPECT_EQ(out.matched, (std::set<std::uint64_t>{9}));
  EXPECT_EQ(out.pasted, 1u);
  double error = 0;
  for (std::uint32_t y = 100; y < 140; ++y)
    for (std::uint32_t x = 100; x < 200; ++x) {
      EXPECT_EQ(out.mask.at(x, y), 255);
      error += std::abs(int(out.image.at(x, y, 1)) - int(text_free.at(x, y, 1)));
    }
  EXPECT_LT(error / 4000, 2.0);
  EXPECT_EQ(out.mask.at(20, 20), 0);
  EXPECT_EQ(out.image.at(20, 20), page.at(20, 20));

  // Without enough valid area the region is left for the redraw.
  tf.areas = std::vector<PixelRect>{{0, 0, 100, 300}};
  const Cleaned left = clean::clean({page, layout, std::span(&region, 1), &tf, true});
  EXPECT_EQ(left.left, (std::vector<LeftRegion>{{9, {92, 92, 208, 148}}}));
  EXPECT_EQ(left.image, page);
}

TEST(CleanPage, LaterRegionsSeeEarlierFills) {
  // The first (manual) region's fill wipes the noise that would make the second region's box
  // busy, so the second is painted rather than left for the redraw.
  Rgb8 page = rgb_page(400, 300);
  noise(page, 100, 100, 200, 140);
  PageLayout layout;
  std::vector<Region> regions = {
      {{}, 0, kArea, false, true, true},
      {{}, 1, {120, 105, 180, 135}, false, false, true},
  };
  const Cleaned out = clean::clean({page, layout, regions, nullptr, true});
  EXPECT_EQ(out.left, (std::vector<LeftRegion>{{0, {100, 100, 200, 140}}}));
  regions.erase(regions.begin());
  const Cleaned alone = clean::clean({page, layout, regions, nullptr, true});
  EXPECT_EQ(alone.left, (std::vector<LeftRegion>{{1, {112, 97, 188, 143}}}));
}

}  // namespace
}  // namespace tovana::page::clean
