/*
 * Checks TextLayout, which chooses a font size and breaks text into positioned lines, horizontally
 * or in columns, inside a box or a ComicBalloon. run searches for a size and run_with_size lays
 * out at one given size. The search pieces are size_range, the bound clamp; search_balloon_size
 * and search_box_size, which probe sizes through a LayoutAtSize callback; and layout_fits, the
 * limit check. alignment_move and push_layout_line place and reorder lines. FakeLayout replaces
 * the callback so probes can be counted. fitted_in_full rebuilds the size choice from a whole
 * layout at every probe, and run must match it field for field.
 */
#include "renderer/text/text_layout.hpp"

#include "renderer/fonts/font_system.hpp"
#include "renderer/tests/font_fixture.hpp"
#include "renderer/text/size_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tovana::renderer::layout {
namespace {

class TextLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new testing::PrivateFonts();
    system_ =
        FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_->factory()).release();
    comic_ = new Font(*system_->query_family("Comic Neue"));
    dejavu_ = new Font(*system_->query_family("DejaVu Sans"));
    cn_ = new Font(*system_->query_family("Source Han Sans CN"));
  }
  static void TearDownTestSuite() {
    delete comic_;
    delete dejavu_;
    delete cn_;
    delete system_;
    delete installed_;
  }

  // Comic Neue with DejaVu Sans as the fallback face for characters that Comic Neue lacks.
  static TextLayout latin() {
    TextLayout l;
    l.font = comic_;
    l.fallback_fonts = {dejavu_};
    return l;
  }
  // The Chinese face in vertical columns, with CJK mark grouping and centred punctuation.
  static TextLayout japanese_vertical() {
    TextLayout l;
    l.font = cn_;
    l.vertical = true;
    l.cjk_marks = true;
    l.center_punctuation = true;
    return l;
  }
  // Records a failure and returns an empty run so the test goes on to its own checks.
  static LayoutRun run(const TextLayout& l, std::string_view text) {
    auto out = l.run(text);
    EXPECT_TRUE(out) << out.error().full_text();
    return out ? std::move(*out) : LayoutRun{};
  }
  static LayoutRun at(const TextLayout& l, std::string_view text, float size) {
    auto out = l.run_with_size(text, size);
    EXPECT_TRUE(out) << out.error().full_text();
    return out ? std::move(*out) : LayoutRun{};
  }
  // A line's text is its byte range from start up to end.
  static std::string line_text(std::string_view text, const LayoutLine& line) {
    return std::string(text.substr(line.start, line.end - line.start));
  }

  static testing::PrivateFonts* installed_;
  static FontSystem* system_;
  static Font* comic_;
  static Font* dejavu_;
  static Font* cn_;
};
testing::PrivateFonts* TextLayoutTest::installed_ = nullptr;
FontSystem* TextLayoutTest::system_ = nullptr;
Font* TextLayoutTest::comic_ = nullptr;
Font* TextLayoutTest::dejavu_ = nullptr;
Font* TextLayoutTest::cn_ = nullptr;

constexpr std::string_view kTwentyFiveWords =
    "We should have left the city before the storm came in, but nobody listened to me and now "
    "the bridge is gone and we are stuck here tonight.";

TEST_F(TextLayoutTest, EmptyTextHasNoLinesAndFits) {
  const auto out = run(latin(), "");
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(out.width, 0);
  EXPECT_EQ(out.height, 0);
  EXPECT_FALSE(out.overflow);
}

TEST_F(TextLayoutTest, WithoutLimitsTheLargestSizeFitsWithOneLinePerParagraph) {
  const std::string_view text = "Hello there, friend\nGeneral Kenobi";
  const auto out = run(latin(), text);
  // With no limits the search range is 1 to 300 (see SizeRange.Bounds), and the largest size is
  // taken.
  EXPECT_EQ(out.font_size, 300);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(line_text(text, out.lines[0]), "Hello there, friend");
  EXPECT_EQ(line_text(text, out.lines[1]), "General Kenobi");
  EXPECT_FALSE(out.overflow);
  EXPECT_GT(out.lines[1].y, out.lines[0].y);
}

TEST_F(TextLayoutTest, NothingFittingGivesTheMinimumSizeWithOverflow) {
  auto l = latin();
  // A 6-unit width fits no word at any size from 4 to 40, so run falls back to the minimum and
  // reports overflow.
  l.min_font_size = 4;
  l.max_font_size = 40;
  l.max_width = 6;
  const auto out = run(l, "Incomprehensibilities");
  EXPECT_EQ(out.font_size, 4);
  EXPECT_TRUE(out.overflow);

  // The same limits inside a balloon: nine probes fail, and the minimum is laid out again.
  l.balloon = ComicBalloon{{}, 6, 6};
  l.max_height = 6;
  const auto in_balloon = run(l, "Incomprehensibilities");
  EXPECT_EQ(in_balloon.font_size, 4);
  EXPECT_TRUE(in_balloon.overflow);
}

TEST_F(TextLayoutTest, SearchFindsALargeSizeThatFitsTheBox) {
  auto l = latin();
  l.max_width = 200;
  l.max_height = 120;
  const auto out = run(l, kTwentyFiveWords);
  EXPECT_FALSE(out.overflow);
  EXPECT_LE(out.width, 200);
  EXPECT_LE(out.height, 120);
  EXPECT_GT(out.font_size, 8);
  EXPECT_GT(out.lines.size(), 3u);
  // The size found is close to the largest that fits: 20% more overflows.
  EXPECT_TRUE(at(l, kTwentyFiveWords, out.font_size * 1.2f).overflow);
}

TEST(SizeRange, Bounds) {
  struct Case {
    std::optional<float> min, max;
    float want_min, want_max;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, 300},
      {std::nullopt, 0.2f, 0.5f, 0.5f},  // a tiny maximum becomes 0.5
      {50.0f, 20.0f, 20, 20},            // a minimum above the maximum becomes the maximum
      {0.1f, 20.0f, 0.5f, 20},
      {std::nullopt, 0.8f, 0.8f, 0.8f},
  };
  for (const auto& c : cases) {
    // Missing bounds become 1 and 300. Each bound is raised to at least 0.5, and a minimum above
    // the maximum drops to the maximum: 50 and 20 give 20 and 20.
    const auto r = size_range(c.min, c.max);
    EXPECT_FLOAT_EQ(r.min, c.want_min);
    EXPECT_FLOAT_EQ(r.max, c.want_max);
  }
}

// A layout that fits exactly up to `limit`, counting the sizes asked for.
struct FakeLayout {
  float limit;
  std::vector<float> sizes;
  LayoutAtSize fn() {
    return [this](float size) -> expected<LayoutRun, Failure> {
      sizes.push_back(size);
      LayoutRun r;
      r.font_size = size;
      r.overflow = size > limit;
      return r;
    };
  }
};

// From 100 down to 20 in steps of (100 - 20) / 8 = 10, the scan probes nine sizes and stops at the
// first that fits. It then bisects between that size and the next larger one.
TEST(SizeSearch, BalloonScanProbesNineSizesThenBisectsAtMostTenTimes) {
  const SizeRange range{20, 100};
  FakeLayout fits_only_min{20.0f, {}};
  auto none = search_balloon_size(range, std::nullopt, std::nullopt, fits_only_min.fn());
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->has_value());
  EXPECT_EQ((*none)->font_size, 20);
  ASSERT_GE(fits_only_min.sizes.size(), 9u);
  EXPECT_EQ(std::vector<float>(fits_only_min.sizes.begin(), fits_only_min.sizes.begin() + 9),
            (std::vector<float>{100, 90, 80, 70, 60, 50, 40, 30, 20}));
  EXPECT_EQ(fits_only_min.sizes.size(), 9u + 10u);  // 10 / 2^10 < 0.01: all ten midpoints

  FakeLayout between{33.3f, {}};
  auto found = search_balloon_size(range, std::nullopt, std::nullopt, between.fn());
  ASSERT_TRUE(found && found->has_value());
  // 100 down to 40 overflow and 30 fits, so 8 probes are made, followed by ten midpoints between
  // 30 and 40.
  EXPECT_EQ(between.sizes.size(), 8u + 10u);
  EXPECT_LE((*found)->font_size, 33.3f);
  EXPECT_GT((*found)->font_size, 33.3f - 0.01f);

  FakeLayout nothing{5.0f, {}};
  auto empty = search_balloon_size(range, std::nullopt, std::nullopt, nothing.fn());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  // Nothing fits, so the result is an empty optional after the nine scan probes, with no
  // bisection.
  EXPECT_EQ(nothing.sizes.size(), 9u);

  FakeLayout largest{200.0f, {}};
  auto first = search_balloon_size(range, std::nullopt, std::nullopt, largest.fn());
  ASSERT_TRUE(first && first->has_value());
  // The maximum fits at once, so one probe is enough.
  EXPECT_EQ(largest.sizes, std::vector<float>{100});
}

TEST(SizeSearch, BoxSearchBisectsBetweenTheLimits) {
  FakeLayout fake{123.4f, {}};
  // The box search probes the maximum, then the minimum, then midpoints, converging on 123.4 from
  // below within 0.01.
  auto out = search_box_size({1, 300}, std::nullopt, std::nullopt, fake.fn());
  ASSERT_TRUE(out);
  EXPECT_LE(out->font_size, 123.4f);
  EXPECT_GT(out->font_size, 123.4f - 0.01f);
  EXPECT_EQ(fake.sizes[0], 300);
  EXPECT_EQ(fake.sizes[1], 1);
  EXPECT_LE(fake.sizes.size(), 2u + 16u);

  // The block's size counts against the limits too.
  LayoutRun wide;
  wide.width = 10;
  // The limit is inclusive: a width of 10 fits 10 but not 9.99.
  EXPECT_TRUE(layout_fits(wide, 10.0f, std::nullopt));
  EXPECT_FALSE(layout_fits(wide, 9.99f, std::nullopt));

  // A failing layout callback aborts the search and its Failure is returned unchanged.
  const auto failing = [](float) -> expected<LayoutRun, Failure> {
    return tl::make_unexpected(Failure("shaping failed"));
  };
  auto error = search_box_size({1, 300}, std::nullopt, std::nullopt, failing);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "shaping failed");
}

TEST_F(TextLayoutTest, TrailingTerminators) {
  // A final newline adds no line, but a second one adds an empty line whose start equals its end.
  const auto one = at(latin(), "Hey\n", 20);
  ASSERT_EQ(one.lines.size(), 1u);
  const auto two = at(latin(), "Hey\n\n", 20);
  ASSERT_EQ(two.lines.size(), 2u);
  EXPECT_TRUE(two.lines[1].glyphs.empty());
  EXPECT_EQ(two.lines[1].start, two.lines[1].end);
  const auto blank_middle = at(latin(), "Hey\n\nYou", 20);
  ASSERT_EQ(blank_middle.lines.size(), 3u);
  EXPECT_TRUE(blank_middle.lines[1].glyphs.empty());
}

TEST_F(TextLayoutTest, VerticalColumnsRunFromRightToLeftOneLineHeightApart) {
  auto l = japanese_vertical();
  l.line_height = 1.5f;
  const float size = 40;
  // Columns step by size × line height = 40 × 1.5 = 60, and the first column is the rightmost.
  const float lh = size * 1.5f;
  const auto out = at(l, "あいう\nかきく\nさしす", size);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_NEAR(out.lines[0].x - out.lines[2].x, 2 * lh, 1e-3);
  EXPECT_NEAR(out.lines[0].x - out.lines[1].x, lh, 1e-3);
  // The block starts one unit left of the ink of the last column.
  const auto ink = TextLayout::ink_bounds(out.lines, size);
  ASSERT_TRUE(ink);
  EXPECT_NEAR((*ink)[0], 1, 1e-3);
  EXPECT_NEAR((*ink)[1], 1, 1e-3);
  EXPECT_NEAR(out.width, (*ink)[2] - (*ink)[0] + 2, 1e-3);
  EXPECT_NEAR(out.height, (*ink)[3] - (*ink)[1] + 2, 1e-3);
  for (const auto& line : out.lines)
    EXPECT_GT(line.advance, 2.5f * size);  // three characters down the column
}

TEST(Alignment, MovesLinesIntoACommonSpan) {
  // Inks of widths 10 and 20: the span is 22, and centring puts both centres at 11.
  const float span = 20 + 2;
  for (const auto& [min, max] : {std::pair{3.0f, 13.0f}, std::pair{-4.0f, 16.0f}}) {
    const float move = alignment_move(TextAlignment::kCenter, span, min, max);
    EXPECT_FLOAT_EQ((min + max) / 2 + move, 11);
    EXPECT_FLOAT_EQ(min + alignment_move(TextAlignment::kStart, span, min, max), 1);
    EXPECT_FLOAT_EQ(min + alignment_move(TextAlignment::kJustify, span, min, max), 1);
    EXPECT_FLOAT_EQ(max + alignment_move(TextAlignment::kEnd, span, min, max), 21);
  }
}

TEST_F(TextLayoutTest, CentredLinesShareTheirInkCentre) {
  auto l = latin();
  l.alignment = TextAlignment::kCenter;
  const auto out = at(l, "Hi\nHello there", 30);
  ASSERT_EQ(out.lines.size(), 2u);
  float widest = 0;
  for (const auto& line : out.lines) {
    const auto ink = TextLayout::ink_bounds(std::span<const LayoutLine>(&line, 1), 30);
    ASSERT_TRUE(ink);
    // Each line's ink centre lies at half the block width, and the block is the widest ink plus a
    // margin of 1 on each side.
    EXPECT_NEAR(((*ink)[0] + (*ink)[2]) / 2, out.width / 2, 1e-3);
    widest = std::max(widest, (*ink)[2] - (*ink)[0]);
  }
  EXPECT_NEAR(out.width, widest + 2, 1e-3);
}

TEST_F(TextLayoutTest, JustifiedLinesFillTheLineLength) {
  auto l = latin();
  l.alignment = TextAlignment::kJustify;
  l.max_width = 260;
  const std::string_view text = "one two three four five six seven eight nine ten eleven";
  const auto out = at(l, text, 24);
  ASSERT_GT(out.lines.size(), 2u);
  // Every line but the last is stretched to exactly max_width; the last keeps its natural advance.
  for (std::size_t i = 0; i + 1 < out.lines.size(); ++i)
    EXPECT_FLOAT_EQ(out.lines[i].advance, 260) << i;
  EXPECT_LT(out.lines.back().advance, 260);

  // Content followed by a newline keeps its natural advance; a space before the newline makes
  // the line justifiable again.
  l.max_width = 400;
  const auto natural = at(l, "aa bb\ncc dd", 24);
  ASSERT_EQ(natural.lines.size(), 2u);
  EXPECT_LT(natural.lines[0].advance, 400);
  const auto spaced = at(l, "aa bb \ncc dd", 24);
  ASSERT_EQ(spaced.lines.size(), 2u);
  EXPECT_FLOAT_EQ(spaced.lines[0].advance, 400);
}

TEST(PushLayoutLine, RightToLeftNeighboursChangePlaces) {
  // Builds a one-glyph run 5 units wide whose cluster is its index, at the given bidi level.
  const auto run = [](std::uint32_t cluster, std::uint8_t level) {
    LineRun r;
    r.glyphs.push_back(shape::ShapedGlyph{nullptr, cluster, cluster, 5, 0, 0, 0});
    r.x_advance = 5;
    r.level = level;
    return r;
  };
  const auto order = [](const LayoutLine& line) {
    std::vector<std::uint32_t> out;
    for (const auto& g : line.glyphs)
      out.push_back(g.cluster);
    return out;
  };
  std::vector<LayoutLine> lines;
  // Odd levels are reversed in place: levels 0,1,1,0 give 0,2,1,3. Levels 1,2,2,1 reverse the
  // whole line and then flip the level-2 pair back, giving 3,1,2,0.
  TextLayout::push_layout_line(false, {run(0, 0), run(1, 1), run(2, 1), run(3, 0)}, 0, 4, nullptr,
                               false, lines);
  TextLayout::push_layout_line(false, {run(0, 0), run(1, 1), run(2, 0)}, 0, 3, nullptr, false,
                               lines);
  // A number (level 2) inside right-to-left text keeps its own order within the reversal.
  TextLayout::push_layout_line(false, {run(0, 1), run(1, 2), run(2, 2), run(3, 1)}, 0, 4, nullptr,
                               false, lines);
  // A line with no runs and an empty range adds no line, so three lines remain.
  TextLayout::push_layout_line(false, {}, 4, 4, nullptr, false, lines);  // nothing to show
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(order(lines[0]), (std::vector<std::uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(order(lines[1]), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(order(lines[2]), (std::vector<std::uint32_t>{3, 1, 2, 0}));
  // The line's advance is the sum of its runs' advances, 4 × 5 = 20.
  EXPECT_FLOAT_EQ(lines[0].advance, 20);
}

TEST_F(TextLayoutTest, HebrewAndArabicWordsInALatinLine) {
  auto l = latin();
  // The Hebrew and Arabic words, with only a space between them, form one right-to-left stretch,
  // so the later Arabic word is shown before the Hebrew one.
  const std::string text = "abc \u05d0\u05d1\u05d2 \u0645\u0631\u062d\u0628\u0627 def";
  const auto out = at(l, text, 20);
  ASSERT_EQ(out.lines.size(), 1u);
  std::vector<std::uint32_t> clusters;
  for (const auto& g : out.lines[0].glyphs)
    clusters.push_back(g.cluster);
  const auto first_at_or_after = [&](std::uint32_t offset) {
    return std::find_if(clusters.begin(), clusters.end(),
                        [&](std::uint32_t c) { return c >= offset; }) -
           clusters.begin();
  };
  const auto hebrew = static_cast<std::uint32_t>(text.find("\u05d0"));
  const auto arabic = static_cast<std::uint32_t>(text.find("\u0645"));
  const auto latin_end = static_cast<std::uint32_t>(text.find("def"));
  // Visual order: abc, the Arabic word, the Hebrew word, def.
  std::ptrdiff_t first_arabic = -1, first_hebrew = -1;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (first_arabic < 0 && clusters[i] >= arabic && clusters[i] < latin_end) first_arabic = i;
    if (first_hebrew < 0 && clusters[i] >= hebrew && clusters[i] < arabic) first_hebrew = i;
  }
  EXPECT_LT(first_arabic, first_hebrew);
  EXPECT_EQ(clusters.front(), 0u);
  EXPECT_GE(first_at_or_after(latin_end), first_hebrew);
  // The last glyph is the final f, at the text's last byte.
  EXPECT_EQ(clusters.back(), static_cast<std::uint32_t>(text.size() - 1));
}

TEST_F(TextLayoutTest, BalloonLinesFollowTheEllipse) {
  auto l = latin();
  l.balloon = ComicBalloon{{}, 300, 200};
  l.inset = 8;
  l.max_width = 300;
  l.max_height = 200;
  l.min_font_size = 4;
  l.max_font_size = 60;
  l.alignment = TextAlignment::kCenter;
  // run searches sizes from 4 to 60, and each line's length is limited by the width of the ellipse
  // at that line's height.
  const auto out = run(l, kTwentyFiveWords);
  EXPECT_FALSE(out.overflow);
  EXPECT_GE(out.lines.size(), 3u);
  EXPECT_LE(out.width, 300);
  EXPECT_LE(out.height, 200);
  // The middle lines of an ellipse are the longest.
  const std::size_t mid = out.lines.size() / 2;
  EXPECT_GT(out.lines[mid].advance, out.lines.front().advance);
  EXPECT_GT(out.lines[mid].advance, out.lines.back().advance);
  for (std::size_t i = 1; i < out.lines.size(); ++i)
    EXPECT_GT(out.lines[i].y, out.lines[i - 1].y);
  // The block lies inside the balloon box once placed by its offset.
  const float top = (200 - out.height) / 2 + out.offset_y;
  EXPECT_GE(top, 0);
  EXPECT_LE(top + out.height, 200);
}

TEST_F(TextLayoutTest, VerticalBalloonColumnsRunRightToLeftInsideTheBox) {
  auto l = japanese_vertical();
  l.balloon = ComicBalloon{{}, 160, 240};
  l.inset = 6;
  l.max_width = 160;
  l.max_height = 240;
  l.min_font_size = 4;
  l.max_font_size = 80;
  const auto out = run(l, "今日は朝から雨が降っていたので駅の近くで待ちました");
  EXPECT_FALSE(out.overflow);
  ASSERT_GE(out.lines.size(), 2u);
  for (std::size_t i = 1; i < out.lines.size(); ++i)
    EXPECT_LT(out.lines[i].x, out.lines[i - 1].x);
  const float left = (160 - out.width) / 2 + out.offset_x;
  EXPECT_GE(left, 0);
  EXPECT_LE(left + out.width, 160);
  const float top = (240 - out.height) / 2 + out.offset_y;
  EXPECT_GE(top, 0);
  EXPECT_LE(top + out.height, 240);
}

TEST_F(TextLayoutTest, OverflowingBalloonStacksItsLinesApart) {
  auto l = latin();
  l.balloon = ComicBalloon{{}, 120, 60};
  l.max_width = 120;
  l.max_height = 60;
  l.line_height = 1.2f;
  const auto out = at(l, kTwentyFiveWords, 30);
  EXPECT_TRUE(out.overflow);
  ASSERT_GT(out.lines.size(), 3u);
  for (std::size_t i = 1; i < out.lines.size(); ++i)
    EXPECT_NEAR(out.lines[i].y - out.lines[i - 1].y, 36, 1e-3) << i;
}

TEST_F(TextLayoutTest, AutoHyphenationInABalloonHyphenatesWhenItBuysALargerSize) {
  auto l = latin();
  l.balloon = ComicBalloon{{}, 140, 140};
  l.max_width = 140;
  l.max_height = 140;
  l.min_font_size = 4;
  l.max_font_size = 60;
  l.hyphenation_language = static_cast<std::uint8_t>(hyphenation::Lang::English);
  const std::string_view text = "Incomprehensibilities";
  // The same layout with hyphenation off gives the baseline size.
  auto off = l;
  off.hyphenation = Hyphenation::kOff;
  const auto plain = run(off, text);
  ASSERT_EQ(plain.lines.size(), 1u);

  // The unhyphenated text wins whenever it fits above the minimum, even when hyphens would
  // allow a larger size.
  auto auto_mode = l;
  auto_mode.hyphenation = Hyphenation::kAuto;
  const auto unhyphenated = run(auto_mode, text);
  EXPECT_EQ(unhyphenated.font_size, plain.font_size);
  EXPECT_EQ(unhyphenated.lines.size(), 1u);

  // Unhyphenated, the word fits only at the smallest size allowed: hyphens are tried.
  l.min_font_size = plain.font_size;
  l.hyphenation = Hyphenation::kAuto;
  const auto out = run(l, text);
  EXPECT_FALSE(out.overflow);
  // Sizes are compared in whole units, so hyphens must buy at least one more whole unit.
  EXPECT_GT(std::floor(out.font_size), std::floor(plain.font_size));
  ASSERT_GT(out.lines.size(), 1u);
  // Every line but the last ends with the hyphen, which stands at the line's end.
  for (std::size_t i = 0; i + 1 < out.lines.size(); ++i) {
    ASSERT_FALSE(out.lines[i].glyphs.empty());
    // The hyphen glyph takes the cluster of the line's end.
    EXPECT_EQ(out.lines[i].glyphs.back().cluster, out.lines[i].end) << i;
  }
  EXPECT_EQ(out.lines.back().end, text.size());
}

// The search as it was, every probe a whole layout at its size.
expected<LayoutRun, Failure> fitted_in_full(const TextLayout& l, std::string_view text) {
  const SizeRange range = size_range(l.min_font_size, l.max_font_size);
  // The callback holds text and layout by reference, so both must outlive the search that calls
  // it.
  const auto at = [&text](const TextLayout& layout) -> LayoutAtSize {
    return [&text, &layout](float size) { return layout.run_with_size(text, size); };
  };
  if (l.hyphenation != Hyphenation::kAuto) {
    auto best = TRY(search_balloon_size(range, l.max_width, l.max_height, at(l)));
    if (best) return *std::move(best);
    return l.run_with_size(text, range.min);
  }
  TextLayout plain_layout = l, hyphen_layout = l;
  plain_layout.hyphenation = Hyphenation::kOff;
  hyphen_layout.hyphenation = Hyphenation::kOn;
  auto plain = TRY(search_balloon_size(range, l.max_width, l.max_height, at(plain_layout)));
  // With a minimum of 4, a plain size of 12.7 floors to 12 > 4 and is returned without trying
  // hyphens.
  if (plain && std::floor(plain->font_size) > std::floor(range.min)) return *std::move(plain);
  auto hyphenated = TRY(search_balloon_size(range, l.max_width, l.max_height, at(hyphen_layout)));
  // When neither search fits, the text is laid out at the minimum with hyphens allowed.
  if (!plain && !hyphenated) return hyphen_layout.run_with_size(text, range.min);
  if (!hyphenated) return *std::move(plain);
  if (!plain) return *std::move(hyphenated);
  // Hyphens win only when they gain a whole unit: 13.9 against 13.2 floors to 13 for both, so the
  // plain layout stays.
  if (std::floor(hyphenated->font_size) > std::floor(plain->font_size)) {
    return *std::move(hyphenated);
  }
  return *std::move(plain);
}

// Every size, offset, line position and glyph field must match exactly, not merely within a
// tolerance.
void expect_same_run(const LayoutRun& a, const LayoutRun& b) {
  EXPECT_EQ(a.font_size, b.font_size);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.offset_x, b.offset_x);
  EXPECT_EQ(a.offset_y, b.offset_y);
  EXPECT_EQ(a.overflow, b.overflow);
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    const LayoutLine& x = a.lines[i];
    const LayoutLine& y = b.lines[i];
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.end, y.end);
    EXPECT_EQ(x.x, y.x);
    EXPECT_EQ(x.y, y.y);
    EXPECT_EQ(x.advance, y.advance);
    ASSERT_EQ(x.glyphs.size(), y.glyphs.size());
    for (std::size_t k = 0; k < x.glyphs.size(); ++k) {
      const shape::ShapedGlyph& g = x.glyphs[k];
      const shape::ShapedGlyph& h = y.glyphs[k];
      EXPECT_EQ(g.face, h.face);
      EXPECT_EQ(g.glyph_id, h.glyph_id);
      EXPECT_EQ(g.cluster, h.cluster);
      EXPECT_EQ(g.x_advance, h.x_advance);
      EXPECT_EQ(g.y_advance, h.y_advance);
      EXPECT_EQ(g.x_offset, h.x_offset);
      EXPECT_EQ(g.y_offset, h.y_offset);
    }
  }
}

TEST_F(TextLayoutTest, BalloonFitGivesWhatWholeLayoutsAtEveryProbeGive) {
  struct Case {
    const char* name;
    TextLayout layout;
    std::string text;
  };
  // Sets the limits to the balloon's box, with sizes from 4 to 300, line height 1.2 and centred
  // lines.
  auto balloon = [](TextLayout l, ComicBalloon b, float inset) {
    l.max_width = b.width;
    l.max_height = b.height;
    l.balloon = std::move(b);
    l.inset = inset;
    l.min_font_size = 4;
    l.max_font_size = 300;
    l.line_height = 1.2f;
    l.alignment = TextAlignment::kCenter;
    return l;
  };
  TextLayout dejavu;
  dejavu.font = dejavu_;
  std::vector<Case> cases{
      {"25 words in an ellipse", balloon(dejavu, ComicBalloon{{}, 300, 200}, 6),
       std::string(kTwentyFiveWords)},
      {"a few words", balloon(latin(), ComicBalloon{{}, 220, 160}, 8), "Hey! Over here!"},
      {"a polygon",
       balloon(latin(), ComicBalloon{{{0, 0}, {240, 20}, {220, 180}, {10, 150}}, 240, 180}, 4),
       std::string(kTwentyFiveWords)},
      {"too much text", balloon(latin(), ComicBalloon{{}, 40, 30}, 2),
       std::string(kTwentyFiveWords) + " " + std::string(kTwentyFiveWords)},
      {"vertical", balloon(japanese_vertical(), ComicBalloon{{}, 160, 240}, 6),
       "今日は朝から雨が降っていたので駅の近くで待ちました"},
  };
  TextLayout hyphens = balloon(latin(), ComicBalloon{{}, 140, 140}, 0);
  hyphens.hyphenation_language = static_cast<std::uint8_t>(hyphenation::Lang::English);
  // Both hyphenation modes run the same text, the second through the auto comparison in
  // fitted_in_full.
  for (Hyphenation mode : {Hyphenation::kOn, Hyphenation::kAuto}) {
    hyphens.hyphenation = mode;
    cases.push_back({"hyphens", hyphens, "Incomprehensibilities everywhere, notwithstanding"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutRun fitted = run(c.layout, c.text);
    auto full = fitted_in_full(c.layout, c.text);
    ASSERT_TRUE(full) << full.error().full_text();
    expect_same_run(fitted, *full);
  }
}

TEST_F(TextLayoutTest, MissingPrimaryFaceIsAnError) {
  // A default TextLayout has no primary face, so layout fails with a Failure instead of drawing.
  TextLayout l;
  auto out = l.run_with_size("Hi", 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "font reference could not be created");
}

}  // namespace
}  // namespace tovana::renderer::layout
