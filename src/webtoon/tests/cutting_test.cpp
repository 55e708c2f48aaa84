/*
 * Tests for cutting a tall strip into pages, driven by synthetic per-row shares rather than
 * images. row_shares scores each row by the fraction of pixels near the channel medians of a few
 * sampled pixels. plan looks for gutter runs of high-share rows and returns either Pieces or a
 * NoGutter. NoGutter::place chooses cuts among low-cost rows clear of text. pieces combines these
 * with a text-finding callback into spans that tile the strip.
 */
#include "webtoon/cutting.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tovana::webtoon {
namespace {

// Share given to ordinary rows, kept well under the gutter threshold so that only rows set by
// gutter qualify.
constexpr double kInk = 0.5;

std::vector<double> strip(std::size_t length, double share = kInk) {
  return std::vector<double>(length, share);
}

// Overwrites rows [start, end) with a share that defaults to 1, so end is exclusive.
void gutter(std::vector<double>& shares, std::size_t start, std::size_t end, double share = 1) {
  for (std::size_t y = start; y < end; ++y)
    shares[y] = share;
}

// Checks that the spans tile [0, length) in order, with no gaps, overlaps or empty spans.
void expect_covering(const Pieces& p, std::uint64_t length) {
  ASSERT_FALSE(p.spans.empty());
  EXPECT_EQ(p.spans.front().start, 0u);
  EXPECT_EQ(p.spans.back().end, length);
  for (std::size_t i = 0; i < p.spans.size(); ++i) {
    EXPECT_LT(p.spans[i].start, p.spans[i].end);
    if (i > 0) {
      EXPECT_EQ(p.spans[i].start, p.spans[i - 1].end);
    }
  }
}

// Text finder that reports no text in any window, so cuts depend on shares alone.
const FindText kNoText = [](std::uint64_t, std::uint64_t) { return std::vector<Span>{}; };

TEST(RowShares, CountsPixelsNearTheChannelMedians) {
  // Width 17: samples at 0, 8 and 16. Row 0 is white with one pixel 16 darker (typical) and one
  // 17 darker; row 1 samples two blacks and one white, so black is typical.
  const std::uint32_t w = 17;
  std::vector<std::uint8_t> px(std::size_t{w} * 3 * 2 + 5, 255);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    for (int c = 0; c < 3; ++c)
      px[(std::size_t{y} * w + x) * 3 + std::size_t(c)] = v;
  };
  set(3, 0, 239);
  // Only one channel of pixel 5 is 17 darker, yet that is enough to drop the pixel from row 0's
  // count.
  px[(5) * 3 + 1] = 238;
  set(0, 1, 0);
  set(8, 1, 0);
  set(4, 1, 16);
  const std::vector<double> shares = row_shares(px, w, 3);
  ASSERT_EQ(shares.size(), 2u);  // the 5 trailing bytes are no row
  EXPECT_DOUBLE_EQ(shares[0], 16.0 / 17);
  // Row 1's samples are 0, 0 and 255, so the median is 0; pixels 0, 8 and 4 (16 away) count,
  // giving 3 of 17.
  EXPECT_DOUBLE_EQ(shares[1], 3.0 / 17);
  // A zero width or a zero stride yields no rows.
  EXPECT_TRUE(row_shares(px, 0, 3).empty());
  EXPECT_TRUE(row_shares(px, w, 0).empty());
}

TEST(RowShares, EvenSampleCountTakesTheMeanOfTheMiddleTwo) {
  // Width 9 samples pixels 0 and 8: medians 100 and 140 give 120; 104 and 136 lie within 16.
  const std::uint32_t w = 9;
  // Stride 4 with the fourth byte left at zero, so the strip is a single row.
  std::vector<std::uint8_t> px(std::size_t{w} * 4, 0);
  const std::uint8_t values[9] = {100, 104, 136, 103, 137, 120, 120, 120, 140};
  for (std::uint32_t x = 0; x < w; ++x)
    for (int c = 0; c < 3; ++c)
      px[x * 4 + std::uint32_t(c)] = values[x];
  EXPECT_DOUBLE_EQ(row_shares(px, w, 4)[0], 5.0 / 9);
}

TEST(Plan, MinimumGutterRunIsOnePercentOfTheWidth) {
  struct Case {
    std::uint32_t width;
    std::size_t run;
  };
  // The minimum run is 1 row at width 50, and 1.5 and 2.5 both give 2 while 3.5 gives 4.
  for (const Case c : {Case{50, 1}, Case{150, 2}, Case{250, 2}, Case{350, 4}}) {
    SCOPED_TRACE(c.width);
    auto shares = strip(200);
    gutter(shares, 100, 100 + c.run);
    const auto counted = plan(c.width, shares);
    ASSERT_TRUE(std::holds_alternative<Pieces>(counted));
    EXPECT_TRUE(std::get<Pieces>(counted).gutters);
    // A run one row shorter than the minimum leaves the strip without a gutter.
    if (c.run > 1) {
      shares = strip(200);
      gutter(shares, 100, 100 + c.run - 1);
      EXPECT_TRUE(std::holds_alternative<NoGutter>(plan(c.width, shares)));
    }
  }
}

TEST(Plan, ShareOf0995IsAGutter) {
  auto shares = strip(500);
  gutter(shares, 300, 305, 0.995);
  const auto at = plan(100, shares);
  ASSERT_TRUE(std::holds_alternative<Pieces>(at));
  // The cut falls at the middle of the run: (300 + 305) / 2 = 302.
  EXPECT_EQ(std::get<Pieces>(at).spans, (std::vector<Span>{{0, 302}, {302, 500}}));

  gutter(shares, 300, 305, 0.9949);
  EXPECT_TRUE(std::holds_alternative<NoGutter>(plan(100, shares)));
}

TEST(Pieces, StripOfAtMostThreeWidthsIsOnePage) {
  for (const double share : {kInk, 1.0}) {
    const Pieces p = pieces(100, strip(300, share), kNoText);
    // A strip of 300 rows at width 100 stays whole, whether or not its rows look like gutter.
    EXPECT_EQ(p.spans, (std::vector<Span>{{0, 300}}));
  }
  EXPECT_GT(pieces(100, strip(301), kNoText).spans.size(), 1u);
}

TEST(Plan, EqualDistanceGuttersCutAtTheEarlier) {
  auto shares = strip(1000);
  gutter(shares, 250, 251);
  gutter(shares, 350, 351);
  const auto planned = plan(100, shares);
  ASSERT_TRUE(std::holds_alternative<NoGutter>(planned));
  // Rows 250 and 350 each lie 50 rows from the 300-row target, and the tie goes to the earlier
  // row.
  EXPECT_EQ(std::get<NoGutter>(planned).cuts, (std::vector<std::uint64_t>{250}));
}

TEST(Plan, GutterBeyondOneAndAHalfTargetsIsNotCut) {
  auto shares = strip(2000);
  gutter(shares, 480, 482);  // middle 481 > 1.5 * 300
  const auto planned = plan(100, shares);
  ASSERT_TRUE(std::holds_alternative<NoGutter>(planned));
  EXPECT_TRUE(std::get<NoGutter>(planned).cuts.empty());
  const Pieces p = pieces(100, shares, kNoText);
  EXPECT_TRUE(p.gutters);
  expect_covering(p, 2000);
  // Cut by content first, then at the gutter.
  EXPECT_EQ(p.spans[1], (Span{151, 481}));
}

// Shares of 0.99 fall below the gutter threshold, and the finder marks the whole window as text,
// so the cut falls back to the window's first row.
TEST(Pieces, ProtectedWindowIsCutAtItsFirstRow) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  const Pieces p = pieces(100, strip(1000, 0.99), [&](std::uint64_t first, std::uint64_t end) {
    asked.emplace_back(first, end);
    return std::vector<Span>{{first, end}};
  });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), (std::pair<std::uint64_t, std::uint64_t>{151, 451}));
  EXPECT_EQ(p.spans.front(), (Span{0, 151}));
  EXPECT_FALSE(p.gutters);
  expect_covering(p, 1000);
}

TEST(NoGutter, PlaceTakesTheLongestQuietRunAwayFromText) {
  NoGutter g;
  g.length = 1000;
  g.target = 300;
  g.costs.assign(1000, 0.5);
  for (std::size_t y = 200; y < 220; ++y)
    g.costs[y] = 0.05;  // quiet, exactly at the limit
  for (std::size_t y = 400; y < 430; ++y)
    g.costs[y] = 0.0;  // longer, but under the text
  const Span text{415, 440};
  g.place(std::span(&text, 1));
  EXPECT_EQ(g.cuts, (std::vector<std::uint64_t>{210}));

  // With no quiet row, the cheapest rows tie at 0.2 and the earlier one, 160, wins.
  NoGutter noisy;
  noisy.length = 1000;
  noisy.target = 300;
  noisy.costs.assign(1000, 0.5);
  noisy.costs[160] = 0.2;
  noisy.costs[170] = 0.2;
  noisy.place({});
  EXPECT_EQ(noisy.cuts, (std::vector<std::uint64_t>{160}));
}

// Gutters every 1300 rows from row 700, with text 10 to 40 rows into each window; no piece may
// exceed 1800 rows, one and a half times three widths of 400.
TEST(Pieces, SpansCoverTheStripWithoutGaps) {
  auto shares = strip(10000);
  for (std::size_t y = 700; y < 10000; y += 1300)
    gutter(shares, y, y + 5);
  const Pieces p = pieces(400, shares, [](std::uint64_t first, std::uint64_t) {
    return std::vector<Span>{{first + 10, first + 40}};
  });
  expect_covering(p, 10000);
  EXPECT_TRUE(p.gutters);
  for (const Span& s : p.spans)
    EXPECT_LE(s.end - s.start, 1800u);
}

}  // namespace
}  // namespace tovana::webtoon
