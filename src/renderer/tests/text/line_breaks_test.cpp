#include "renderer/text/line_breaks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tovana::renderer::layout::line_breaks_test {
namespace {

BreakItem word(float width, float trailing = 0, float hyphen = 0, float penalty = 0,
               bool mandatory = false) {
  return BreakItem{width, trailing, hyphen, penalty, mandatory};
}

using Breaks = std::vector<std::size_t>;

TEST(UniformLineBreaks, OneFullLineBeatsTwoShortOnes) {
  std::vector<BreakItem> items{word(50, 5), word(50, 5)};
  auto result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_EQ(result.breaks, Breaks{2});
  EXPECT_FLOAT_EQ(result.cost, 125);  // a line of 95: 5³; two lines of 45 would cost 2 × 55³
  EXPECT_FALSE(result.overflow);
  EXPECT_EQ(result.profiles, (std::vector<LineProfile>{{100, 0, 0}}));
}

TEST(UniformLineBreaks, OverrunIsTheLastResort) {
  // Two lines of 40 are far cheaper than one line 20 too long.
  std::vector<BreakItem> items{word(60), word(60)};
  auto result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_EQ(result.breaks, (Breaks{1, 2}));
  EXPECT_FLOAT_EQ(result.cost, 2 * 40.0f * 40 * 40);

  // A word longer than the line still gets a line, at the overrun price, and overflows.
  std::vector<BreakItem> long_word{word(150)};
  result = optimal_uniform_line_breaks(long_word, 100, false);
  EXPECT_EQ(result.breaks, Breaks{1});
  EXPECT_FLOAT_EQ(result.cost, 50.0f * 50 * 50 * 10000);
  EXPECT_TRUE(result.overflow);
}

TEST(UniformLineBreaks, HyphenationPoints) {
  // A word in three pieces, wider than the line, whose only breaks are hyphenation points.
  std::vector<BreakItem> items{word(60, 0, 5), word(60, 0, 5), word(60)};
  auto result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_EQ(result.breaks, Breaks{3});
  EXPECT_TRUE(std::isinf(result.cost));
  EXPECT_TRUE(result.overflow);

  result = optimal_uniform_line_breaks(items, 100, true);
  EXPECT_EQ(result.breaks, (Breaks{1, 2, 3}));
  EXPECT_FALSE(result.overflow);
  // The hyphen counts in the width of the first two lines (65), and each such break costs 2000.
  EXPECT_FLOAT_EQ(result.cost, 2 * 35.0f * 35 * 35 + 40.0f * 40 * 40 + 2 * 2000);
  EXPECT_FLOAT_EQ(line_width(items, 0, 2), 125);
  EXPECT_FLOAT_EQ(line_width(items, 0, 3), 180);  // no hyphen after the last item
}

TEST(UniformLineBreaks, HardBreakEndsTheLine) {
  std::vector<BreakItem> items{word(10, 0, 0, 0, true), word(10)};
  auto result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_EQ(result.breaks, (Breaks{1, 2}));
  EXPECT_FALSE(result.overflow);
}

TEST(UniformLineBreaks, PenaltyIsChargedAtInnerBreaksOnly) {
  std::vector<BreakItem> items{word(60), word(60, 0, 0, 7)};
  auto result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_FLOAT_EQ(result.cost, 2 * 40.0f * 40 * 40);  // the last item's penalty is not charged
  items[0].penalty = 300;
  result = optimal_uniform_line_breaks(items, 100, false);
  EXPECT_FLOAT_EQ(result.cost, 2 * 40.0f * 40 * 40 + 300);
}

TEST(UniformLineBreaks, NoItemsOrNoLineLength) {
  auto empty = optimal_uniform_line_breaks({}, 100, false);
  EXPECT_TRUE(empty.breaks.empty());
  EXPECT_TRUE(empty.profiles.empty());
  EXPECT_FALSE(empty.overflow);

  std::vector<BreakItem> items{word(500, 5), word(500)};
  for (float length : {0.0f, -3.0f, INFINITY, NAN}) {
    auto result = optimal_uniform_line_breaks(items, length, false);
    EXPECT_EQ(result.breaks, Breaks{2});
    EXPECT_EQ(result.cost, 0);
    EXPECT_FALSE(result.overflow);
  }
}

TEST(ParagraphLineBreaks, AutoHyphenatesOnlyWhenNeeded) {
  // Without hyphenation the first piece would overflow; with it, it fits.
  std::vector<BreakItem> items{word(70, 0, 5), word(70, 10), word(20)};
  auto off = paragraph_line_breaks(items, 100, Hyphenation::kOff);
  EXPECT_TRUE(off.overflow);
  auto automatic = paragraph_line_breaks(items, 100, Hyphenation::kAuto);
  EXPECT_FALSE(automatic.overflow);
  EXPECT_EQ(automatic.breaks, (Breaks{1, 3}));

  auto unlimited = paragraph_line_breaks(items, INFINITY, Hyphenation::kOn);
  EXPECT_EQ(unlimited.breaks, Breaks{3});
  EXPECT_EQ(unlimited.profiles, (std::vector<LineProfile>{{160, 0, 0}}));
  EXPECT_FALSE(unlimited.overflow);
}

TEST(ExactProfiledLineBreaks, LineCountMustBeReachable) {
  std::vector<BreakItem> items{word(10), word(10), word(10)};
  std::vector<LineProfile> four(4, LineProfile{50, 0, 0});
  EXPECT_FALSE(exact_profiled_line_breaks(items, four, true));
  // A hard break after the second item ends the first line there.
  std::vector<BreakItem> hard{word(10), word(10, 0, 0, 0, true), word(10)};
  std::vector<LineProfile> two(2, LineProfile{50, 0, 0});
  auto result = exact_profiled_line_breaks(hard, two, true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->breaks, (Breaks{2, 3}));
}

TEST(ExactProfiledLineBreaks, CostIsEightPerLinePlusTheMean) {
  std::vector<BreakItem> items{word(50, 0, 0, 10), word(50, 0, 0, 10), word(50)};
  std::vector<LineProfile> profiles{{100, 0, 15}, {100, 0, 25}, {100, 0, 35}};
  auto result = exact_profiled_line_breaks(items, profiles, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->breaks, (Breaks{1, 2, 3}));
  // Each line is half full: 0.5² × 1000, and the two inner breaks cost 10 each.
  float total = 3 * 250.0f + 20;
  EXPECT_FLOAT_EQ(result->cost, 24 + total / 3);
  EXPECT_EQ(result->profiles, profiles);
  EXPECT_FALSE(result->overflow);
}

TEST(ExactProfiledLineBreaks, OverflowAgainstEachProfile) {
  std::vector<BreakItem> items{word(30, 5), word(80)};
  std::vector<LineProfile> profiles{{40, 0, 0}, {60, 0, 0}};
  auto result = exact_profiled_line_breaks(items, profiles, false);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->overflow);  // the second line is 80 in 60
  float expected = (15.0f / 40) * (15.0f / 40) * 1000 + (20.0f / 60) * (20.0f / 60) * 1000000;
  EXPECT_FLOAT_EQ(result->cost, 16 + expected / 2);
}

TEST(LineBaselines, ProfilesOrStackedLines) {
  LineBreakResult profiled;
  profiled.breaks = {1, 2};
  profiled.profiles = {{50, 0, 12}, {50, 0, 30}};
  EXPECT_EQ(line_baselines(profiled, 8, 10), (std::vector<float>{12, 30}));

  LineBreakResult plain;
  plain.breaks = {1, 2, 3};
  EXPECT_EQ(line_baselines(plain, 8, 10), (std::vector<float>{8, 18, 28}));
  EXPECT_EQ(line_baselines(plain, 25, -10), (std::vector<float>{25, 15, 5}));
}

}  // namespace
}  // namespace tovana::renderer::layout::line_breaks_test
