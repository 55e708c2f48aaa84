#include "page/panels.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace tovana::page::panels {
namespace {

using testing::grey_page;
using testing::paint;

TEST(Panels, TooSmallPagesHaveNone) {
  EXPECT_TRUE(panels(grey_page(11, 11, 0)).empty());
  EXPECT_TRUE(panels(grey_page(11, 400, 0)).empty());
  EXPECT_TRUE(panels(grey_page(0, 0)).empty());
  // 12 x 12 is analysed on a 3 x 3 image: all dark, one panel in the white pass.
  EXPECT_EQ(panels(grey_page(12, 12, 0)), (std::vector<Box>{{0, 0, 12, 12}}));
}

// Four panels in a 2 x 2 grid on a 400 x 600 page, 40-pixel gutters and margins.
void draw_grid(Grey8& page, std::uint8_t panel) {
  paint(page, 40, 40, 180, 280, panel);
  paint(page, 220, 40, 360, 280, panel);
  paint(page, 40, 320, 180, 560, panel);
  paint(page, 220, 320, 360, 560, panel);
}

const std::vector<Box> kGrid = {
    {40, 40, 180, 280}, {220, 40, 360, 280}, {40, 320, 180, 560}, {220, 320, 360, 560}};

TEST(Panels, WhiteGuttersTakeTheWhitePass) {
  Grey8 page = grey_page(400, 600, 255);
  draw_grid(page, 120);
  EXPECT_EQ(panels(page), kGrid);
}

TEST(Panels, BlackGuttersTakeTheInkPass) {
  Grey8 page = grey_page(400, 600, 0);
  draw_grid(page, 120);
  EXPECT_EQ(panels(page), kGrid);
}

TEST(Panels, TieGoesToTheWhitePass) {
  Grey8 page = grey_page(400, 400, 120);
  paint(page, 0, 0, 40, 400, 255);
  paint(page, 360, 0, 400, 400, 0);
  EXPECT_EQ(panels(page), (std::vector<Box>{{40, 0, 400, 400}}));
}

TEST(Panels, BorderedPanelsKeepTheirWhiteInside) {
  Grey8 page = grey_page(400, 600, 255);
  draw_grid(page, 0);
  for (const Box& b : kGrid)
    paint(page, std::uint32_t(b.x0) + 8, std::uint32_t(b.y0) + 8, std::uint32_t(b.x1) - 8,
          std::uint32_t(b.y1) - 8, 255);
  EXPECT_EQ(panels(page), kGrid);
}

TEST(Panels, ComponentOfExactlyTheMinimumIsNoPanel) {
  // 160 x 200 gives a 40 x 50 small image: the minimum is 0.015 x 2000 = 30 small pixels.
  // The ink pass sees one panel, the whole page; the white pass must not see two.
  Grey8 page = grey_page(160, 200, 255);
  paint(page, 40, 40, 60, 64, 120);   // 5 x 6 small pixels
  paint(page, 100, 40, 120, 68, 120);  // 5 x 7
  EXPECT_EQ(panels(page), (std::vector<Box>{{100, 40, 120, 68}}));
}

TEST(Panels, SpecksAreNoPanels) {
  Grey8 page = grey_page(400, 600, 255);
  draw_grid(page, 120);
  paint(page, 188, 290, 212, 310, 120);  // a blot in the gutter crossing, 6 x 5 small pixels
  EXPECT_EQ(panels(page), kGrid);
}

TEST(PanelOrder, RowsThenDirection) {
  const std::vector<Box> p = {
      {0, 300, 200, 500}, {210, 0, 400, 280}, {0, 10, 200, 280}, {210, 310, 400, 500}};
  EXPECT_EQ(panel_order(p, false), (std::vector<std::size_t>{2, 1, 0, 3}));
  EXPECT_EQ(panel_order(p, true), (std::vector<std::size_t>{1, 2, 3, 0}));
}

TEST(PanelOrder, RowOpensAtAQuarterOfThePanelAboveTheBottom) {
  // The first row ends at 200; a 100-high panel opens a new row when its top is at or below
  // 200 - 25.
  EXPECT_EQ(
      panel_order(std::vector<Box>{{0, 0, 100, 200}, {300, 175, 400, 275}, {150, 174, 250, 274}},
                  false),
      (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(panel_order(std::vector<Box>{{300, 0, 400, 200}, {0, 174, 100, 274}}, false),
            (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(panel_order(std::vector<Box>{{300, 0, 400, 200}, {0, 175, 100, 275}}, false),
            (std::vector<std::size_t>{0, 1}));
}

TEST(PanelOrder, SameBandOrdersByTop) {
  // Right edges 395 and 405 both round to band 10 (right to left): the higher one first.
  EXPECT_EQ(panel_order(std::vector<Box>{{200, 50, 405, 300}, {100, 20, 395, 260}}, true),
            (std::vector<std::size_t>{1, 0}));
}

TEST(PanelsFirst, ByPanelRankThenRowsInside) {
  const std::vector<Box> p = {{0, 0, 200, 300}, {200, 0, 400, 300}};
  const std::vector<Box> t = {
      {20, 20, 60, 60}, {250, 20, 290, 60}, {120, 22, 160, 62}, {300, 150, 340, 190}};
  EXPECT_EQ(panels_first(t, p, false), (std::vector<std::size_t>{0, 2, 1, 3}));
  EXPECT_EQ(panels_first(t, p, true), (std::vector<std::size_t>{1, 3, 2, 0}));
}

TEST(PanelsFirst, NoPanelsGivesThePreliminaryOrder) {
  const std::vector<Box> t = {{300, 100, 340, 140}, {20, 20, 60, 60}, {250, 22, 290, 62}};
  EXPECT_EQ(panels_first(t, {}, false), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(panels_first(t, {}, true), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_TRUE(panels_first({}, {}, true).empty());
}

TEST(PanelsFirst, OverlapGoesToTheEarlierPanelOutsideToTheNearest) {
  // Panels 0 (right) and 1 (left) overlap at x 180..220; right to left reads panel 0 first.
  const std::vector<Box> p = {{180, 0, 400, 300}, {0, 0, 220, 300}, {0, 320, 400, 600}};
  const std::vector<Box> t = {{10, 10, 50, 50},      // panel 1
                              {190, 100, 210, 140},  // both: panel 0, read first
                              {190, 305, 210, 315},  // in no panel: nearest centre is panel 2
                              {300, 10, 340, 50}};   // panel 0
  EXPECT_EQ(panels_first(t, p, true), (std::vector<std::size_t>{3, 1, 0, 2}));
}

// Bands and rows round halves to even: 100 / 40 = 2.5 is band 2, below 120 / 40 = 3, and a top at
// 2.5 bands is row 2, above one at 3 bands. Rounding halves away would tie them, and the tie
// breakers (the top, x0) are set to give the other order then.
TEST(PanelOrder, HalfBandsRoundToEven) {
  EXPECT_EQ(panel_order(std::vector<Box>{{100, 12, 300, 100}, {120, 10, 300, 100}}, false),
            (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(panel_order(std::vector<Box>{{0, 10, 100, 100}, {0, 12, 120, 100}}, true),
            (std::vector<std::size_t>{1, 0}));
}

TEST(PanelsFirst, HalfRowsRoundToEven) {
  // Heights of 20 make the band 10: tops 25 and 30 are rows 2 and 3.
  const std::vector<Box> t = {{200, 25, 240, 45}, {10, 30, 50, 50}};
  EXPECT_EQ(panels_first(t, {}, false), (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace tovana::page::panels
