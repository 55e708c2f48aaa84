/*
 * Tests the geometry types: Box area, overlap and union, pixel_rect turning float boxes into pixel
 * spans clipped to the image, Polygon area, bounds, containment and pixel bounds, and Polygon fill
 * and fill_at rasterising into a Mask, where a set pixel holds 255 and an origin or offset places
 * page coordinates onto the mask.
 */
#include "page/types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovana::page {
namespace {

Polygon square(float x0, float y0, float x1, float y1) {
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// Only samples of 255 are counted, the value the fill tests expect for a set pixel.
std::size_t set_count(const Mask& m) {
  return std::size_t(std::count(m.samples().begin(), m.samples().end(), 255));
}

TEST(Box, AreaOverlapUnion) {
  EXPECT_EQ((Box{0, 0, 4, 3}.area()), 12.0f);
  // An inverted box has area 0, not a negative one.
  EXPECT_EQ((Box{4, 0, 0, 3}.area()), 0.0f);
  // The boxes share x 2..4 and y 1..3, so 2 x 2 = 4.
  EXPECT_EQ(overlap({0, 0, 4, 4}, {2, 1, 10, 3}), 4.0f);
  EXPECT_EQ(overlap({0, 0, 4, 4}, {5, 5, 6, 6}), 0.0f);
  EXPECT_EQ(united({0, 2, 4, 4}, {1, 1, 3, 6}), (Box{0, 1, 4, 6}));
}

TEST(PixelRect, CoversEveryTouchedPixelClippedToTheImage) {
  // Starts go down and ends go up to whole pixels: 1.5 gives 1, 3.1 gives 4, and 4.0 stays 4.
  EXPECT_EQ(pixel_rect({1.5f, 2.2f, 3.1f, 4.0f}, 10, 10), (PixelRect{1, 2, 4, 4}));
  EXPECT_EQ(pixel_rect({-5, -5, 50, 50}, 10, 8), (PixelRect{0, 0, 10, 8}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN coordinates come out as 0 while the finite 3 is kept.
  EXPECT_EQ(pixel_rect({nan, nan, nan, 3}, 10, 10), (PixelRect{0, 0, 0, 3}));
  EXPECT_TRUE(pixel_rect({20, 20, 30, 30}, 10, 10).empty());
  // Growing by 6 on each side clamps to the image: 3 - 6 stops at 0, 8 + 6 stops at 10 and 12.
  EXPECT_EQ((PixelRect{3, 3, 8, 8}.grown(6, 10, 12)), (PixelRect{0, 0, 10, 12}));
}

TEST(Polygon, AreaBoundsContains) {
  // Half of 4 x 4 is 8; the area comes out the same whichever way the points run.
  const Polygon tri{{{0, 0}, {4, 0}, {0, 4}}};
  EXPECT_EQ(tri.area(), 8.0f);
  Polygon reversed = tri;
  std::reverse(reversed.points.begin(), reversed.points.end());
  EXPECT_EQ(reversed.area(), 8.0f);
  EXPECT_EQ((Polygon{{{0, 0}, {5, 5}}}.area()), 0.0f);
  EXPECT_EQ(tri.bounds(), (Box{0, 0, 4, 4}));
  EXPECT_EQ(Polygon{}.bounds().area(), 0.0f);
  EXPECT_TRUE(tri.contains(1, 1));
  EXPECT_FALSE(tri.contains(3, 3));
  EXPECT_FALSE(Polygon{}.contains(0, 0));
  // The outline at x 4 covers pixel 4, so the span ends at 5, and at 3 when the image is 3 wide.
  EXPECT_EQ(tri.pixel_bounds(100, 100), (PixelRect{0, 0, 5, 5}));
  EXPECT_EQ(tri.pixel_bounds(3, 100), (PixelRect{0, 0, 3, 5}));
  EXPECT_TRUE(Polygon{}.pixel_bounds(100, 100).empty());
}

TEST(PolygonFill, InsideAndOutlineAreSet) {
  Mask m(10, 10);
  square(2, 3, 6, 5).fill(m, {0, 0});
  // Edges are inclusive: columns 2..6 and rows 3..5 give 5 x 3 pixels.
  EXPECT_EQ(set_count(m), 5u * 3u);
  EXPECT_EQ(m.at(2, 3), 255);
  EXPECT_EQ(m.at(6, 5), 255);
  EXPECT_EQ(m.at(7, 5), 0);
  // The origin shifts the page onto the mask; parts beyond it are ignored.
  Mask shifted(4, 4);
  // With origin 3,3, mask pixel 0,0 is page pixel 3,3, leaving columns 3..6 and rows 3..5: 4 x 3.
  square(2, 3, 6, 5).fill(shifted, {3, 3});
  EXPECT_EQ(set_count(shifted), 4u * 3u);
  EXPECT_EQ(shifted.at(0, 0), 255);
}

TEST(PolygonFill, RepeatedClosingPointFillsTheSame) {
  const Polygon open{{{1, 1}, {17, 3}, {12, 15}, {2, 11}}};
  Polygon closed = open;
  closed.points.push_back(open.points.front());
  Mask a(20, 20), b(20, 20);
  open.fill(a, {0, 0});
  closed.fill(b, {0, 0});
  EXPECT_EQ(a, b);
  EXPECT_GT(set_count(a), 100u);
}

TEST(PolygonFill, CollapsingToTwoPointsDrawsNothing) {
  Mask m(10, 10);
  // With fractions dropped the four points give only 1,1 and 5,5, a segment without inside.
  Polygon{{{1.2f, 1.0f}, {1.9f, 1.5f}, {5.0f, 5.0f}, {5.7f, 5.2f}}}.fill(m, {0, 0});
  EXPECT_EQ(set_count(m), 0u);
}

TEST(PolygonFill, SameOutlineWhateverTheOrigin) {
  // A crossed outline whose edges pass through half-pixel points: canvases of one bubble with
  // different origins (as when one is clipped to the page) must agree where they overlap.
  const Polygon p{{{0.3f, -14.6f}, {81.3f, -26.6f}, {-11.7f, 16.4f}, {-13.7f, 76.4f},
                   {108.3f, -41.6f}, {100.3f, 62.4f}, {72.3f, 40.4f}}};
  Mask wide(132, 128), narrow(41, 32);
  // Pixel x + 18, y + 46 of wide and x + 5, y + 5 of narrow cover the same page point, so the loop
  // compares a 36 x 27 overlap.
  p.fill_at(wide, -18, -46);
  p.fill_at(narrow, -5, -5);
  for (std::uint32_t y = 0; y < 27; ++y)
    for (std::uint32_t x = 0; x < 36; ++x)
      ASSERT_EQ(wide.at(x + 18, y + 46), narrow.at(x + 5, y + 5)) << x << "," << y;
}

TEST(PolygonFill, FarAwayPointsStayCheap) {
  // Saturated coordinates must not walk billions of pixels or overflow.
  Mask m(16, 16);
  // The huge square covers the whole 16 x 16 mask.
  Polygon{{{-1e30f, -1e30f}, {1e30f, -1e30f}, {1e30f, 1e30f}, {-1e30f, 1e30f}}}.fill(m, {0, 0});
  EXPECT_EQ(set_count(m), 256u);
  Mask n(16, 16);
  // A NaN vertex still leaves the rest of the triangle drawn.
  Polygon{{{0, 0}, {std::numeric_limits<float>::quiet_NaN(), 8}, {8, 8}}}.fill(n, {0, 0});
  EXPECT_GT(set_count(n), 0u);
}

}  // namespace
}  // namespace tovana::page
