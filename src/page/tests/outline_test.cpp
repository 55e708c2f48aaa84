#include "page/outline.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace tovana::page::outline {
namespace {

using testing::paint;
using testing::rgb_page;

TEST(Outline, EmptyOrOffPageBoxes) {
  Rgb8 page = rgb_page(50, 50);
  for (const Box& b : {Box{60, 60, 80, 80}, Box{10, 10, 10, 30}, Box{30, 10, 20, 30}}) {
    EXPECT_FALSE(one_colour(page, b, 24, 0.95f));
    EXPECT_FALSE(solid_runs_in(page, b, b));
    EXPECT_FALSE(solid_runs_in(page, Box{0, 0, 50, 50}, b));
    const Rgb8 before = page;
    EXPECT_TRUE(fill_box(page, b).empty());
    EXPECT_EQ(page, before);
  }
}

Rgb8 with_specks(int count) {
  Rgb8 page = rgb_page(100, 100);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t x = 5 + std::uint32_t(i % 9) * 10;
    const std::uint32_t y = 5 + std::uint32_t(i / 9) * 10;
    paint(page, x, y, x + 2, y + 2, 0);  // 4 pixels: a speck
  }
  return page;
}

TEST(OneColour, TwentyFiveSpecksPassTwentySixFail) {
  EXPECT_TRUE(plain_background(with_specks(25), {0, 0, 100, 100}));
  EXPECT_FALSE(plain_background(with_specks(26), {0, 0, 100, 100}));
}

TEST(OneColour, LargeGlyphsOnWhiteAreSetAside) {
  Rgb8 page = rgb_page(80, 40);
  for (std::uint32_t x = 10; x < 70; x += 15)
    paint(page, x, 10, x + 5, 30, 20);
  EXPECT_TRUE(plain_background(page, {0, 0, 80, 40}));
  // Grey blotches outside the lettering's halo break it at a tight tolerance only.
  paint(page, 0, 34, 80, 40, 220);
  EXPECT_FALSE(one_colour(page, {0, 0, 80, 40}, 24, 0.95f));
  EXPECT_TRUE(one_colour(page, {0, 0, 80, 40}, 40, 0.95f));
  EXPECT_TRUE(one_colour(page, {0, 0, 80, 40}, 24, 0.7f));
}

TEST(OneColour, LetteringWithHaloOverEightyPercentFails) {
  Rgb8 page = rgb_page(40, 40);
  // Vertical strokes every 6 columns: with their 2-pixel halo they leave under 20% of the box.
  for (std::uint32_t x = 2; x < 40; x += 6)
    paint(page, x, 0, x + 1, 40, 0);
  EXPECT_FALSE(plain_background(page, {0, 0, 40, 40}));
  // The same strokes spread further apart leave enough background.
  Rgb8 sparse = rgb_page(40, 40);
  for (std::uint32_t x = 2; x < 40; x += 12)
    paint(sparse, x, 0, x + 1, 40, 0);
  EXPECT_TRUE(plain_background(sparse, {0, 0, 40, 40}));
}

TEST(SolidRunsIn, ThickMassFromOutsideButNotThinLinesOrInnerInk) {
  const Box grown{20, 20, 80, 80};
  const Box inner{30, 30, 70, 70};
  Rgb8 thin = rgb_page(100, 100);
  paint(thin, 0, 48, 100, 56, 0);  // 8 pixels thick, crossing
  EXPECT_FALSE(solid_runs_in(thin, grown, inner));

  Rgb8 thick = rgb_page(100, 100);
  paint(thick, 0, 40, 40, 60, 0);  // 20 thick, from the left edge into the box
  EXPECT_TRUE(solid_runs_in(thick, grown, inner));

  Rgb8 inside = rgb_page(100, 100);
  paint(inside, 35, 35, 65, 65, 0);  // a mass wholly inside the grown box
  EXPECT_FALSE(solid_runs_in(inside, grown, inner));
}

TEST(FillBox, LetteringIsPaintedBorderStrokesKept) {
  Rgb8 page = rgb_page(60, 60, 240);
  paint(page, 0, 30, 60, 32, 0);   // a border crossing the box
  paint(page, 22, 20, 26, 26, 0);  // a glyph inside
  const auto painted = fill_box(page, {15, 15, 45, 45});
  EXPECT_EQ(painted.size(), 30u * 30u - 30u * 2u);
  EXPECT_EQ(painted.front(), (PixelPoint{15, 15}));
  EXPECT_EQ(painted.back(), (PixelPoint{44, 44}));
  EXPECT_EQ(page.at(23, 22), 240);
  EXPECT_EQ(page.at(20, 30), 0);
  EXPECT_EQ(page.at(20, 31), 0);
}

}  // namespace
}  // namespace tovana::page::outline
