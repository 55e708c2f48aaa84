#include "page/bubble.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace tovana::page::layout {
namespace {

using testing::grey_page;
using testing::paint;
using testing::rect_polygon;
using testing::rgb_page;

std::size_t set_count(const Mask& m) {
  return std::size_t(std::count(m.samples().begin(), m.samples().end(), 255));
}

TEST(BubbleInside, ErodedFromTheOutlineNotFromTheCanvasEdge) {
  const Polygon p = rect_polygon(10, 10, 50, 40);  // fills columns 10..50, rows 10..40
  const Mask whole = bubble_inside(p, p.pixel_bounds(100, 100));
  ASSERT_EQ(whole.width(), 41u);
  EXPECT_EQ(set_count(whole), 33u * 23u);
  EXPECT_EQ(whole.at(3, 3), 0);
  EXPECT_EQ(whole.at(4, 4), 255);
  // A rectangle well inside the polygon: the polygon covers the whole canvas, nothing erodes.
  const Mask part = bubble_inside(p, {25, 20, 35, 28});
  EXPECT_EQ(set_count(part), 10u * 8u);
  // A rectangle reaching the polygon's right edge: eroded only on that side.
  const Mask right = bubble_inside(p, {40, 20, 52, 28});
  EXPECT_EQ(right.at(6, 0), 255);  // page x 46 = edge 50 - 4
  EXPECT_EQ(right.at(7, 0), 0);
}

TEST(Eroded, PageEdgeIsNotOutlineButBubbleInsideErodesThere) {
  const Polygon p = rect_polygon(0, 10, 30, 40);  // ends at the left page edge
  const Eroded e = eroded(p, 100, 100, 7);
  const auto at = [&](std::int64_t x, std::int64_t y) {
    return e.mask.at(std::uint32_t(x - e.origin_x), std::uint32_t(y - e.origin_y));
  };
  EXPECT_EQ(e.origin_x, -9);
  EXPECT_EQ(e.origin_y, 10 - 9);
  EXPECT_EQ(e.mask.width(), 9u + 30u + 1u + 9u);
  EXPECT_EQ(at(0, 25), 255);
  EXPECT_EQ(at(23, 25), 255);  // 30 - 7
  EXPECT_EQ(at(24, 25), 0);
  EXPECT_EQ(at(5, 17), 255);
  EXPECT_EQ(at(5, 16), 0);
  const Mask inside = bubble_inside(p, p.pixel_bounds(100, 100));
  EXPECT_EQ(inside.at(3, 15), 0);
  EXPECT_EQ(inside.at(4, 15), 255);
}

TEST(Eroded, FarReachingPolygonIsClippedWithTheSameResultOnThePage) {
  const Polygon near = rect_polygon(-40, -30, 70, 60);
  const Polygon far = rect_polygon(-4e9f, -3e12f, 70, 60);
  const Eroded a = eroded(near, 50, 40, 5);
  const Eroded b = eroded(far, 50, 40, 5);
  EXPECT_EQ(b.origin_x, -7);
  EXPECT_EQ(b.origin_y, -7);
  EXPECT_LE(b.mask.width(), 50u + 14u);
  for (std::int64_t y = 0; y < 40; ++y)
    for (std::int64_t x = 0; x < 50; ++x)
      EXPECT_EQ(a.mask.at(std::uint32_t(x - a.origin_x), std::uint32_t(y - a.origin_y)),
                b.mask.at(std::uint32_t(x - b.origin_x), std::uint32_t(y - b.origin_y)))
          << x << "," << y;
  // Wholly off the page: a token canvas, nothing on the page.
  const Eroded off = eroded(rect_polygon(1e9f, 1e9f, 2e9f, 2e9f), 50, 40, 7);
  EXPECT_EQ(off.mask.width(), 1u);
  EXPECT_GE(off.origin_x, 50);
}

TEST(Ground, WhiteBalloonLightBlackBalloonDarkTiesLight) {
  const Polygon p = rect_polygon(10, 10, 49, 49);
  Grey8 white = grey_page(60, 60);
  paint(white, 20, 20, 40, 25, 0);
  EXPECT_FALSE(ground(p, white));
  Grey8 black = grey_page(60, 60, 10);
  paint(black, 20, 20, 40, 25, 250);
  EXPECT_TRUE(ground(p, black));
  // The inside is columns 14..45 (32 wide): half at 100, half at 200, equal top buckets.
  Grey8 half = grey_page(60, 60, 200);
  paint(half, 0, 0, 30, 60, 100);
  EXPECT_FALSE(ground(p, half));
  EXPECT_FALSE(ground(Polygon{}, black));

  EXPECT_TRUE(ground_in({15, 15, 30, 30}, black));
  EXPECT_FALSE(ground_in({15, 15, 30, 30}, white));
  EXPECT_FALSE(ground_in({70, 70, 90, 90}, black));
  EXPECT_TRUE(ground_in({-50, -50, 1e9f, 1e9f}, black));
}

TEST(FillBubble, ErasesLetteringKeepsTheBorderAndStrokesAwayFromTheText) {
  Rgb8 page = rgb_page(80, 80, 255);
  const Polygon p = rect_polygon(10, 10, 69, 69);
  // The balloon's border, 2 pixels inside the polygon's outline.
  paint(page, 10, 10, 70, 12, 0);
  paint(page, 10, 68, 70, 70, 0);
  paint(page, 10, 10, 12, 70, 0);
  paint(page, 68, 10, 70, 70, 0);
  paint(page, 30, 30, 36, 40, 0);  // a letter wholly inside
  paint(page, 60, 12, 62, 30, 0);  // art hanging from the border, away from the text
  paint(page, 20, 12, 22, 45, 0);  // a letter stroke touching the border and the text
  const PixelRect text{18, 28, 45, 50};
  const PixelRect grown{18, 24, 45, 50};
  const auto painted = fill_bubble(page, p, text, grown);
  EXPECT_FALSE(painted.empty());
  EXPECT_EQ(page.at(32, 35), 255);  // letter erased
  EXPECT_EQ(page.at(61, 20), 0);    // hanging art kept entirely
  EXPECT_EQ(page.at(61, 29), 0);
  EXPECT_EQ(page.at(21, 30), 255);  // the touching stroke erased within grown ...
  EXPECT_EQ(page.at(21, 24), 255);
  EXPECT_EQ(page.at(21, 22), 0);  // ... and kept above it
  EXPECT_EQ(page.at(11, 40), 0);  // border untouched (outside the inside)
}

TEST(FillBubble, DarkBalloonPaintsDarkAndTreatsLightAsInk) {
  Rgb8 page = rgb_page(60, 60, 255);
  paint(page, 10, 10, 50, 50, 20, 20, 30);
  paint(page, 22, 22, 30, 30, 250);
  const auto painted =
      fill_bubble(page, rect_polygon(10, 10, 49, 49), {20, 20, 40, 40}, {18, 18, 42, 42});
  EXPECT_EQ(painted.size(), 32u * 32u);
  EXPECT_EQ(page.at(25, 25, 0), 20);
  EXPECT_EQ(page.at(25, 25, 2), 30);
  Rgb8 untouched = rgb_page(10, 10);
  EXPECT_TRUE(fill_bubble(untouched, rect_polygon(20, 20, 30, 30), {}, {}).empty());
}

TEST(IsSfx, KindDecidesFirstThenTheBubbleThenTheMark) {
  const std::vector<Polygon> bubbles = {rect_polygon(0, 0, 11, 11),   // area 121: hugs 10x10
                                        rect_polygon(0, 0, 20, 20)};  // area 400: a balloon
  const LayoutText free_marked{std::nullopt, {0, 0, 10, 10}, true};
  const LayoutText free_plain{std::nullopt, {0, 0, 10, 10}, false};
  const LayoutText hugged{0, {0, 0, 10, 10}, false};
  const LayoutText ballooned{1, {0, 0, 10, 10}, true};
  const LayoutText exactly{1, {0, 0, 250, 1}, false};  // 400 = 1.6 x 250
  struct Case {
    const LayoutText& text;
    std::optional<std::string_view> kind;
    bool want;
  };
  for (const Case& c : {Case{free_marked, std::nullopt, true},
                        {free_plain, std::nullopt, false},
                        {free_marked, "", true},
                        {free_marked, "dialogue", false},
                        {free_marked, "SFX", false},
                        {free_plain, "sfx", true},
                        {hugged, std::nullopt, true},
                        {hugged, "sfx", true},
                        {ballooned, std::nullopt, false},
                        {ballooned, "sfx", false},
                        {exactly, "sfx", false},
                        {exactly, std::nullopt, false}}) {
    EXPECT_EQ(is_sfx(c.text, bubbles, c.kind), c.want)
        << (c.kind ? std::string(*c.kind) : "(none)") << " bubble "
        << (c.text.bubble ? int(*c.text.bubble) : -1);
  }
}

}  // namespace
}  // namespace tovana::page::layout
