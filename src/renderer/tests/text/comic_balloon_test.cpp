#include "renderer/text/comic_balloon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tovana::renderer::layout {
namespace {

BreakItem word(float width, float trailing = 0) {
  return BreakItem{width, trailing, 0, 0, false};
}

ComicBalloon circle(float diameter) {
  return ComicBalloon{{}, diameter, diameter};
}

TEST(LineProfileCandidates, CircleAllowsTenLinesWidestInTheMiddle) {
  // Line height 10, 8 above and 2 below the baseline: ten lines fill the diameter of 100.
  EXPECT_EQ(max_balloon_lines(circle(100), false, 100, 10, 8, 2, 0), 10u);
  EXPECT_EQ(max_balloon_lines(circle(100), false, 4, 10, 8, 2, 0), 4u);  // no more than items
  EXPECT_EQ(max_balloon_lines(circle(100), false, 100, 0, 8, 2, 0), 0u);
  EXPECT_EQ(max_balloon_lines(circle(100), false, 100, 10, 80, 30, 0), 0u);
  EXPECT_TRUE(circle(100).line_profile_candidates(false, 11, 10, 8, 2, 0, 0).empty());

  auto candidates = circle(100).line_profile_candidates(false, 5, 10, 8, 2, 0, 0);
  ASSERT_EQ(candidates.size(), 1u);
  const auto& lines = candidates[0];
  ASSERT_EQ(lines.size(), 5u);
  // The block of 50 is centred: its first line's top at 25, baselines 10 apart.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FLOAT_EQ(lines[i].baseline, 33 + 10.0f * static_cast<float>(i));
    EXPECT_NEAR(lines[i].offset, 0, 1e-4);
  }
  EXPECT_GT(lines[2].width, lines[1].width);
  EXPECT_GT(lines[1].width, lines[0].width);
  EXPECT_NEAR(lines[0].width, lines[4].width, 1e-3);
  EXPECT_NEAR(lines[1].width, lines[3].width, 1e-3);
  // The first line's narrowest sample is its top, 25 above the centre.
  EXPECT_NEAR(lines[0].width, 2 * 50 * std::sqrt(1 - 0.25f), 1e-3);

  // Two points are no polygon: the balloon is the inscribed ellipse.
  ComicBalloon two_points{{{0, 0}, {100, 100}}, 100, 100};
  EXPECT_EQ(two_points.line_profile_candidates(false, 5, 10, 8, 2, 0, 0), candidates);
}

TEST(LineProfileCandidates, VerticalColumnsRunRightToLeft) {
  ComicBalloon balloon{{}, 100, 200};
  auto candidates = balloon.line_profile_candidates(true, 3, 10, 5, 5, 0, 0);
  ASSERT_EQ(candidates.size(), 1u);
  const auto& columns = candidates[0];
  EXPECT_GT(columns[0].baseline, columns[1].baseline);
  EXPECT_FLOAT_EQ(columns[0].baseline - columns[1].baseline, 10);
  EXPECT_FLOAT_EQ(columns[1].baseline, 50);  // the middle column on the centre across
  EXPECT_GT(columns[1].width, 150);          // along the tall axis
}

TEST(LineProfileCandidates, ConcaveOutlineUsesTheWiderSpan) {
  // A square with a notch from the top down to the middle, between x = 30 and 50.
  ComicBalloon notched{
      {{0, 0}, {30, 0}, {30, 50}, {50, 50}, {50, 0}, {100, 0}, {100, 100}, {0, 100}}, 100, 100};
  // One line from 45 to 55: above the notch's floor it is cut in [0, 30] and [50, 100]; below
  // it is whole; the line takes the intersection, [50, 100].
  auto candidates = notched.line_profile_candidates(false, 1, 10, 8, 2, 0, 0);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_FLOAT_EQ(candidates[0][0].width, 50);
  EXPECT_FLOAT_EQ(candidates[0][0].offset, 25);
  EXPECT_FLOAT_EQ(candidates[0][0].baseline, 53);

  auto inset = notched.line_profile_candidates(false, 1, 10, 8, 2, 4, 0);
  ASSERT_EQ(inset.size(), 1u);
  EXPECT_FLOAT_EQ(inset[0][0].width, 42);
}

TEST(LineProfileCandidates, LinesWithoutACommonAxisGiveNone) {
  // A steep parallelogram: its top is at the left, its bottom at the right.
  ComicBalloon slanted{{{0, 0}, {20, 0}, {100, 100}, {80, 100}}, 100, 100};
  EXPECT_EQ(slanted.line_profile_candidates(false, 1, 10, 5, 5, 0, 0).size(), 1u);
  EXPECT_TRUE(slanted.line_profile_candidates(false, 2, 60, 5, 5, 0, 0).empty());
}

TEST(ComicLineBreaks, NoOverflowBeatsFewerLines) {
  // One line of 115 overflows the circle; two lines of 55 fit.
  std::vector<BreakItem> items{word(60, 5), word(60, 5)};
  auto result = comic_line_breaks(items, circle(100), false, 10, 8, 2, 0, Hyphenation::kOff);
  EXPECT_EQ(result.breaks, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(result.overflow);
  ASSERT_EQ(result.profiles.size(), 2u);
  EXPECT_FLOAT_EQ(result.profiles[1].baseline - result.profiles[0].baseline, 10);

  // Short text stays on one line.
  std::vector<BreakItem> short_text{word(20, 5), word(20, 5)};
  result = comic_line_breaks(short_text, circle(100), false, 10, 8, 2, 0, Hyphenation::kOff);
  EXPECT_EQ(result.breaks, (std::vector<std::size_t>{2}));
}

TEST(ComicLineBreaks, AutoHyphenatesWhenTheTextOverflows) {
  // One word of 120 in two pieces: whole it overflows the circle, hyphenated it fits.
  std::vector<BreakItem> word_pieces{BreakItem{60, 0, 5, 0, false}, word(60)};
  auto off = comic_line_breaks(word_pieces, circle(100), false, 10, 8, 2, 0, Hyphenation::kOff);
  EXPECT_EQ(off.breaks, (std::vector<std::size_t>{2}));
  EXPECT_TRUE(off.overflow);
  EXPECT_EQ(off.profiles.size(), 1u);  // a balloon result, not the fallback
  auto automatic =
      comic_line_breaks(word_pieces, circle(100), false, 10, 8, 2, 0, Hyphenation::kAuto);
  EXPECT_EQ(automatic.breaks, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(automatic.overflow);
}

TEST(ComicLineBreaks, FallbackStacksUniformLinesAndOverflows) {
  // A flat outline leaves no room across for any line count, though the box would hold three.
  ComicBalloon flat{{{0, 50}, {50, 50}, {100, 50}}, 100, 100};
  std::vector<BreakItem> items{word(40, 5), word(40, 5), word(40, 5)};
  auto result = comic_line_breaks(items, flat, false, 10, 8, 2, 0, Hyphenation::kOff);
  EXPECT_EQ(result.breaks.size(), 2u);  // broken uniformly at the box width
  EXPECT_TRUE(result.overflow);
  // The lines are not all put on one baseline: they have no profiles and stack.
  EXPECT_TRUE(result.profiles.empty());
  EXPECT_EQ(line_baselines(result, 8, 10), (std::vector<float>{8, 18}));

  // Insets that leave no width along also fall back, to lines of length 1.
  ComicBalloon narrow{{}, 10, 100};
  result = comic_line_breaks(items, narrow, false, 10, 8, 2, 5, Hyphenation::kOff);
  EXPECT_EQ(result.breaks, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_TRUE(result.overflow);
  EXPECT_TRUE(result.profiles.empty());
  EXPECT_EQ(line_baselines(result, 8, 10), (std::vector<float>{8, 18, 28}));

  // A line thicker than the box across falls back as well.
  result =
      comic_line_breaks(items, ComicBalloon{{}, 100, 8}, false, 10, 8, 2, 0, Hyphenation::kOff);
  EXPECT_TRUE(result.overflow);
  EXPECT_TRUE(result.profiles.empty());
}

TEST(ComicLineBreaks, TheFittingSearchAgreesWithTheFullOneAtEveryLineHeight) {
  // Words of several widths in a circle and in a notched square, at line heights from roomy to
  // far too tall, with and without hyphenation points: the fitting search gives the full one's
  // result whenever that has no overflow, and nothing otherwise; the width test only ever claims
  // overflows the full search reports.
  std::vector<BreakItem> items;
  for (int i = 0; i < 24; ++i) {
    BreakItem item = word(static_cast<float>(14 + (i * 7) % 23), 3);
    if (i % 5 == 4) item.hyphen = 4;
    items.push_back(item);
  }
  const ComicBalloon notched{
      {{0, 0}, {30, 0}, {30, 50}, {50, 50}, {50, 0}, {100, 0}, {100, 100}, {0, 100}}, 140, 100};
  int fitted = 0, overflowed = 0, held_back = 0;
  for (const ComicBalloon& balloon : {circle(160), notched}) {
    for (Hyphenation mode : {Hyphenation::kOff, Hyphenation::kOn, Hyphenation::kAuto}) {
      for (float scale = 0.3f; scale < 3.0f; scale += 0.05f) {
        std::vector<BreakItem> scaled = items;
        for (BreakItem& item : scaled) {
          item.width *= scale;
          item.trailing *= scale;
          item.hyphen *= scale;
        }
        const float height = 12 * scale;
        const LineBreakResult full =
            comic_line_breaks(scaled, balloon, false, height, 0.8f * height, 0.2f * height, 2, mode);
        const auto fit = comic_line_breaks_that_fit(scaled, balloon, false, height, 0.8f * height,
                                                    0.2f * height, 2, mode);
        ASSERT_EQ(fit.has_value(), !full.overflow) << scale;
        // The test that needs only the text's width claims no overflow the breaker does not find.
        double least = 0;
        for (const BreakItem& item : scaled)
          least += static_cast<double>(item.width) - item.trailing;
        if (comic_lines_cannot_hold(balloon, false, scaled.size(), least, height, 2)) {
          EXPECT_TRUE(full.overflow) << scale;
          ++held_back;
        }
        if (!fit) {
          ++overflowed;
          continue;
        }
        ++fitted;
        EXPECT_EQ(fit->breaks, full.breaks) << scale;
        EXPECT_EQ(fit->profiles, full.profiles) << scale;
        EXPECT_EQ(fit->cost, full.cost) << scale;
      }
    }
  }
  EXPECT_GT(fitted, 20);
  EXPECT_GT(overflowed, 20);
  EXPECT_GT(held_back, 5);
}

}  // namespace
}  // namespace tovana::renderer::layout
