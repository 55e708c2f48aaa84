#include "page/layout.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovana::page::layout {
namespace {

using testing::grey_page;
using testing::paint;
using testing::rect_polygon;

// 400 x 200: A = 80000, and the area thresholds 0.05 A = 4000, 0.0005 A = 40, 0.3 x 4000 = 1200
// and 0.12 A = 9600 are exact in single precision.
constexpr std::uint32_t kW = 400;
constexpr std::uint32_t kH = 200;

struct Plan {
  std::vector<Box> boxes;
  std::vector<Polygon> bubbles;
  std::vector<Polygon> sfx;
  std::vector<Polygon> glyphs;
  Grey8 grey = grey_page(kW, kH);
  bool rtl = false;
  bool find_missed = false;

  PageLayout run() const { return plan(boxes, bubbles, sfx, glyphs, grey, rtl, find_missed); }
  std::vector<Box> areas() const {
    std::vector<Box> out;
    for (const LayoutText& t : run().texts)
      out.push_back(t.area);
    return out;
  }
};

// Marks every text a sound effect, which keeps free texts from being grouped into columns.
Polygon everywhere() {
  return rect_polygon(-1, -1, kW + 1, kH + 1);
}

TEST(RowBand, HalfTheMedianAtLeastOne) {
  EXPECT_EQ(row_band(std::vector<Box>{{0, 0, 1, 30}, {0, 0, 1, 10}, {0, 0, 1, 20}}), 10.0f);
  EXPECT_EQ(row_band(std::vector<Box>{{0, 0, 1, 30}, {0, 0, 1, 10}}), 10.0f);
  EXPECT_EQ(row_band(std::vector<Box>{{0, 0, 1, 1}}), 1.0f);
}

TEST(Plan, EmptyInputsGiveAnEmptyLayout) {
  Plan p;
  p.find_missed = true;
  const PageLayout l = p.run();
  EXPECT_TRUE(l.bubbles.empty());
  EXPECT_TRUE(l.texts.empty());
  // Boxes off the page or without width are dropped.
  p.boxes = {{500, 10, 600, 50}, {10, 10, 10, 50}, {-100, -100, -10, -10}};
  EXPECT_TRUE(p.run().texts.empty());
}

TEST(Plan, WildCoordinatesStayWithinThePageAndTheLists) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Plan p;
  p.find_missed = true;
  p.boxes = {{nan, nan, nan, nan}, {-inf, 0, inf, 50}, {1e30f, 1e30f, 2e30f, 2e30f}};
  p.bubbles = {rect_polygon(-1e30f, -1e30f, 50, 50), rect_polygon(10, 100, 60, 150),
               Polygon{{{nan, 0}, {5, nan}, {nan, nan}}}};
  p.glyphs = {rect_polygon(nan, 0, 10, 10)};
  p.sfx = {Polygon{}, rect_polygon(-inf, -inf, inf, inf)};
  paint(p.grey, 20, 110, 30, 120, 0);
  const PageLayout l = p.run();
  for (const LayoutText& t : l.texts) {
    if (t.bubble) {
      EXPECT_LT(*t.bubble, l.bubbles.size());
    }
  }
  EXPECT_FALSE(l.texts.empty());
}

TEST(Plan, BubbleFilterKeepsPolygonsOfLetteringSize) {
  Plan p;
  p.bubbles = {rect_polygon(10, 10, 90, 90), Polygon{{{0, 0}, {50, 50}}},
               rect_polygon(0, 0, 120, 80) /* exactly 0.12 A */, rect_polygon(200, 10, 280, 90)};
  const PageLayout l = p.run();
  ASSERT_EQ(l.bubbles.size(), 2u);
  EXPECT_EQ(l.bubbles[0], p.bubbles[0]);
  EXPECT_EQ(l.bubbles[1], p.bubbles[3]);
}

TEST(Plan, GlyphClustersAtTheAreaLimits) {
  struct Case {
    Box glyph;
    bool added;
  };
  for (const Case& c : {Case{{0, 0, 80, 50}, true},    // exactly 0.05 A
                        {{0, 0, 80, 50.5f}, false},    // above
                        {{0, 0, 10, 4}, true},         // exactly 0.0005 A
                        {{0, 0, 10, 3.9f}, false}}) {  // below
    Plan p;
    p.glyphs = {rect_polygon(c.glyph.x0, c.glyph.y0, c.glyph.x1, c.glyph.y1)};
    const auto areas = p.areas();
    ASSERT_EQ(areas.size(), c.added ? 1u : 0u) << c.glyph.y1;
    if (c.added) {
      EXPECT_EQ(areas[0], c.glyph);
    }
  }
}

TEST(Plan, GlyphClusterCoveredToThirtyPercentIsNotAdded) {
  Plan p;
  p.sfx = {everywhere()};
  p.glyphs = {rect_polygon(100, 50, 180, 100)};  // area 4000
  p.boxes = {{100, 50, 124, 100}};               // covers 1200 = 30%
  EXPECT_EQ(p.areas(), (std::vector<Box>{{100, 50, 124, 100}}));
  p.boxes = {{100, 50, 123.9f, 100}};  // just under 30%: the cluster becomes a box, trimmed
  EXPECT_EQ(p.areas(), (std::vector<Box>{{100, 50, 123.9f, 100}, {123.9f, 50, 180, 100}}));
}

TEST(Plan, OverlapOfExactlySeventyPercentIsNotTrimmed) {
  Plan p;
  p.sfx = {everywhere()};
  // The smaller box k (area 200) is covered over 14 of its 20 columns.
  p.boxes = {{0, 0, 20, 10}, {6, 0, 60, 10}};
  // Untrimmed, the larger box duplicates k by more than half of k and is dropped.
  EXPECT_EQ(p.areas(), (std::vector<Box>{{0, 0, 20, 10}}));
  p.boxes = {{0, 0, 20, 10}, {5.8f, 0, 60, 10}};
  // Past 70% it is cut to the larger side of k and both stay.
  EXPECT_EQ(p.areas(), (std::vector<Box>{{0, 0, 20, 10}, {20, 0, 60, 10}}));
}

TEST(Plan, WidthOfExactlyTwoPercentOfHeightPlusEightIsDropped) {
  Plan p;
  p.boxes = {{10, 10, 19, 60}};
  EXPECT_TRUE(p.areas().empty());
  p.boxes = {{10, 10, 19.01f, 60}};
  EXPECT_EQ(p.areas().size(), 1u);
}

TEST(Plan, TwoBoxesInOneBubbleBecomeOneText) {
  Plan p;
  p.bubbles = {rect_polygon(20, 20, 120, 110)};
  p.boxes = {{30, 30, 50, 50}, {90, 85, 110, 105}};
  const PageLayout l = p.run();
  ASSERT_EQ(l.texts.size(), 1u);
  EXPECT_EQ(l.texts[0].bubble, 0u);
  EXPECT_EQ(l.texts[0].area, (Box{30, 30, 110, 105}));
  EXPECT_FALSE(l.texts[0].sfx);
}

TEST(Plan, ReadingOrderByRowBandsThenDirection) {
  Plan p;
  p.boxes = {{300, 150, 330, 180}, {10, 100, 40, 130}, {200, 105, 230, 135}};
  // Band 15: tops 100 and 105 both round to row 7; 150 is row 10.
  EXPECT_EQ(p.areas(), (std::vector<Box>{p.boxes[1], p.boxes[2], p.boxes[0]}));
  p.rtl = true;
  EXPECT_EQ(p.areas(), (std::vector<Box>{p.boxes[2], p.boxes[1], p.boxes[0]}));
  // Tops almost one band apart that round to the same row still share it.
  p.boxes = {{10, 97.6f, 40, 127.6f}, {200, 112.4f, 230, 142.4f}};
  EXPECT_EQ(p.areas(), (std::vector<Box>{p.boxes[1], p.boxes[0]}));
}

TEST(Plan, SideBySideFreeTextsGroupButSoundEffectsNever) {
  Plan p;
  p.boxes = {{100, 50, 120, 150}, {125, 50, 145, 150}, {150, 55, 170, 150}};
  const PageLayout grouped = p.run();
  ASSERT_EQ(grouped.texts.size(), 1u);
  EXPECT_EQ(grouped.texts[0].area, (Box{100, 50, 170, 150}));

  p.sfx = {rect_polygon(130, 90, 140, 110)};
  const PageLayout apart = p.run();
  ASSERT_EQ(apart.texts.size(), 3u);
  EXPECT_TRUE(apart.texts[1].sfx);
  EXPECT_FALSE(apart.texts[0].sfx);
}

TEST(Plan, BoxAcrossTwoBubblesIsSplitByInk) {
  Plan p;
  p.bubbles = {rect_polygon(20, 20, 110, 110), rect_polygon(130, 20, 220, 110)};
  paint(p.grey, 50, 50, 70, 70, 0);
  paint(p.grey, 160, 60, 180, 80, 0);
  p.boxes = {{30, 40, 210, 100}};
  const PageLayout l = p.run();
  ASSERT_EQ(l.texts.size(), 2u);
  EXPECT_EQ(l.texts[0].area, (Box{40, 40, 79, 79}));
  EXPECT_EQ(l.texts[0].bubble, 0u);
  EXPECT_EQ(l.texts[1].area, (Box{150, 50, 189, 89}));
  EXPECT_EQ(l.texts[1].bubble, 1u);
}

TEST(Plan, ShareDecidesWhetherABoxShrinksToItsInk) {
  Plan p;
  p.bubbles = {rect_polygon(20, 20, 110, 110)};
  paint(p.grey, 70, 60, 90, 80, 0);
  p.boxes = {{30, 30, 100, 100}};  // wholly in the bubble: keeps its extent
  EXPECT_EQ(p.areas(), (std::vector<Box>{{30, 30, 100, 100}}));
  p.boxes = {{65, 30, 185, 110}};  // half outside: the ink plus 10, within the box
  EXPECT_EQ(p.areas(), (std::vector<Box>{{65, 50, 99, 89}}));
}

TEST(Plan, FindMissedGivesInkedBubblesATextOfTheirOwn) {
  Plan p;
  p.bubbles = {rect_polygon(10, 10, 90, 90), rect_polygon(110, 10, 190, 90),
               rect_polygon(210, 10, 290, 90), rect_polygon(310, 10, 390, 90)};
  paint(p.grey, 40, 40, 60, 60, 0);    // about 9% of the eroded inside
  paint(p.grey, 148, 48, 152, 52, 0);  // under 1%
  paint(p.grey, 220, 20, 280, 66, 0);  // over 35%
  paint(p.grey, 340, 40, 349, 49, 0);  // about 1.8%
  EXPECT_TRUE(p.run().texts.empty());
  p.find_missed = true;
  const PageLayout l = p.run();
  ASSERT_EQ(l.texts.size(), 2u);
  EXPECT_EQ(l.texts[0].area, (Box{30, 30, 69, 69}));
  EXPECT_EQ(l.texts[0].bubble, 0u);
  EXPECT_EQ(l.texts[1].area, (Box{330, 30, 358, 58}));
  EXPECT_EQ(l.texts[1].bubble, 3u);
  // A bubble that already holds a detected box's centre yields nothing more.
  p.boxes = {{30, 30, 70, 70}};
  EXPECT_EQ(p.run().texts.size(), 2u);
}

TEST(Plan, LargeBubbleIsAdoptedOnceForBothOfItsBoxes) {
  Plan p;
  p.bubbles = {rect_polygon(0, 0, 200, 100)};  // 20000: over 0.12 A
  p.boxes = {{10, 10, 90, 80}, {110, 10, 190, 80}};
  const PageLayout l = p.run();
  ASSERT_EQ(l.bubbles.size(), 1u);
  EXPECT_EQ(l.bubbles[0], p.bubbles[0]);
  ASSERT_EQ(l.texts.size(), 1u);
  EXPECT_EQ(l.texts[0].bubble, 0u);
  EXPECT_EQ(l.texts[0].area, (Box{10, 10, 190, 80}));
  // A screened inside is no plain balloon.
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = y % 2; x < 200; x += 2)
      p.grey.at(x, y) = 0;
  EXPECT_TRUE(p.run().bubbles.empty());
}

TEST(Plan, HalfRowsRoundToEven) {
  Plan p;
  p.sfx = {everywhere()};
  // Band 10: the top at 25 is row 2 (2.5 to even), the one at 30 row 3, so the box further right
  // comes first; rounding halves away would put both in row 3, the left one first.
  p.boxes = {{10, 30, 50, 50}, {200, 25, 240, 45}};
  EXPECT_EQ(p.areas(), (std::vector<Box>{p.boxes[1], p.boxes[0]}));
}

TEST(Plan, TrimTieKeepsThePartRightOfTheSmallerBox) {
  Plan p;
  p.sfx = {everywhere()};
  // The larger box sticks out by 20 on either side of the smaller one.
  p.boxes = {{20, 0, 40, 10}, {0, 0, 60, 10}};
  EXPECT_EQ(p.areas(), (std::vector<Box>{{20, 0, 40, 10}, {40, 0, 60, 10}}));
}

// A dark balloon that stands on a dark ground (white lettering in a black panel) says nothing
// about where the text ends: the box keeps its extent even though it mostly lies outside.
TEST(Plan, DarkBalloonOnDarkGroundKeepsTheBox) {
  Plan p;
  p.bubbles = {rect_polygon(20, 20, 110, 110)};
  p.grey = grey_page(kW, kH, 0);
  paint(p.grey, 70, 60, 90, 80, 255);
  p.boxes = {{65, 30, 185, 110}};
  EXPECT_EQ(p.areas(), (std::vector<Box>{{65, 30, 185, 110}}));
  // On a light ground the same dark balloon cuts the box down to its ink.
  paint(p.grey, 110, 0, kW, kH, 255);
  EXPECT_EQ(p.areas(), (std::vector<Box>{{65, 50, 99, 89}}));
}

TEST(Plan, EqualBubbleAreasGoToTheEarlierBubble) {
  Plan p;
  p.sfx = {everywhere()};
  p.boxes = {{40, 40, 90, 90}};
  // Two bubbles of the layout's size, 6400 each, that both hold the box.
  p.bubbles = {rect_polygon(20, 20, 100, 100), rect_polygon(30, 30, 110, 110)};
  PageLayout l = p.run();
  ASSERT_EQ(l.texts.size(), 1u);
  EXPECT_EQ(l.texts[0].bubble, 0u);
  // Two large ones, 10000 each, adopted from the argument: the earlier is taken.
  p.bubbles = {rect_polygon(0, 0, 100, 100), rect_polygon(10, 0, 110, 100)};
  p.boxes = {{20, 10, 90, 80}};
  l = p.run();
  ASSERT_EQ(l.bubbles.size(), 1u);
  EXPECT_EQ(l.bubbles[0], p.bubbles[0]);
  ASSERT_EQ(l.texts.size(), 1u);
  EXPECT_EQ(l.texts[0].bubble, 0u);
}

}  // namespace
}  // namespace tovana::page::layout
