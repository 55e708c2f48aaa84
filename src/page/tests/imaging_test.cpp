/*
 * Checks the basic imaging operations against small drawn or generated images. These cover the
 * separable Gaussian blur, square-window erosion, dilation and opening, connected-component
 * labelling, Rec. 709 grey conversion and the dominant-colour counter. from_rows turns text
 * pictures into masks, so expected results can be written as pictures. The morphology results are
 * also checked against a brute-force window scan over random masks.
 */
#include "page/imaging.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tovana::page {
namespace {

// '#' becomes 255 and any other character 0. The width comes from the first row, so every row must
// have that length.
Mask from_rows(const std::vector<std::string>& rows) {
  Mask m(std::uint32_t(rows[0].size()), std::uint32_t(rows.size()));
  for (std::uint32_t y = 0; y < rows.size(); ++y)
    for (std::uint32_t x = 0; x < rows[y].size(); ++x)
      m.at(x, y) = rows[y][x] == '#' ? 255 : 0;
  return m;
}

// The counts 25, 13 and 7 are 2r + 1 for radii 12, 6 and 3. The taps sum to 1, mirror each other
// and peak at index 6, the centre of 13.
TEST(GaussianBlur, TapCountsAndNormalisation) {
  EXPECT_EQ(gaussian_taps(6).size(), 25u);
  EXPECT_EQ(gaussian_taps(3).size(), 13u);
  EXPECT_EQ(gaussian_taps(1.1f).size(), 7u);
  const auto taps = gaussian_taps(3);
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
  EXPECT_EQ(taps.front(), taps.back());
  EXPECT_GT(taps[6], taps[5]);
}

// Because the taps sum to 1 and the border repeats, a flat image comes back unchanged, for both
// 8-bit and float samples.
TEST(GaussianBlur, ConstantStaysConstant) {
  Grey8 g(31, 17);
  std::fill(g.samples().begin(), g.samples().end(), std::uint8_t{255});
  EXPECT_EQ(gaussian_blur(g, 6), g);
  std::fill(g.samples().begin(), g.samples().end(), std::uint8_t{97});
  EXPECT_EQ(gaussian_blur(g, 1.1f), g);
  GreyF f(9, 40, std::vector<float>(360, 0.75f));
  const GreyF blurred = gaussian_blur(f, 3);
  for (float v : blurred.samples())
    EXPECT_NEAR(v, 0.75f, 1e-6f);
}

TEST(GaussianBlur, EdgesRepeatBeyondTheBorder) {
  // A one-pixel-wide image: every horizontal tap reads the same pixel, so a vertical ramp is
  // only blurred vertically, and its ends keep their values' side of the mean.
  GreyF f(1, 5, {0, 0, 0, 0, 10});
  const auto out = gaussian_blur(f, 1.1f).samples();
  EXPECT_GT(out[4], out[3]);
  EXPECT_GT(out[4], 5.0f);  // the repeated 10s beyond the bottom edge
  EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0f), 10.0f, 3.0f);
}

// Chessboard distance means a (2k + 1) × (2k + 1) square window. Eroding the 5 × 3 block by 1
// keeps only the three inner pixels of its middle row, and dilating one pixel gives a 3 × 3
// square.
TEST(Morphology, ChessboardErosionAndDilation) {
  const Mask m = from_rows({
      ".......",
      ".#####.",
      ".#####.",
      ".#####.",
      ".......",
  });
  EXPECT_EQ(erode(m, 1), from_rows({
                             ".......",
                             ".......",
                             "..###..",
                             ".......",
                             ".......",
                         }));
  EXPECT_EQ(dilate(from_rows({".....", ".....", "..#..", ".....", "....."}), 1),
            from_rows({".....", ".###.", ".###.", ".###.", "....."}));
  EXPECT_EQ(open(m, 1), m);
  // Opening removes the lone corner pixel, which cannot survive erosion, and restores the 3 × 3
  // block exactly.
  EXPECT_EQ(open(from_rows({"#....", ".....", "..###", "..###", "..###"}), 1),
            from_rows({".....", ".....", "..###", "..###", "..###"}));
}

// Pixels beyond the image count as neither set nor unset. A full mask therefore survives erosion
// of any radius, and only column 2, next to the unset column 3, is cleared.
TEST(Morphology, EdgesAreNotUnset) {
  const Mask full = from_rows({"####", "####", "####"});
  EXPECT_EQ(erode(full, 5), full);
  EXPECT_EQ(erode(from_rows({"###.", "###.", "###."}), 1), from_rows({"##..", "##..", "##.."}));
}

// The reference scans each window directly and skips neighbours outside the image. It covers sizes
// from 1 × 1 upward and radii from 0 to 50, where 50 exceeds every side.
TEST(Morphology, MatchesTheChessboardDefinitionOnNoise) {
  std::uint32_t seed = 3;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (auto [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {23u, 17u}, {40u, 9u}}) {
    Mask m(w, h);
    // The top four bits are below 11 for 11 of their 16 values, so about 11/16 of the pixels are
    // set.
    for (auto& v : m.samples()) v = (next() >> 28) < 11 ? 255 : 0;
    for (std::uint32_t k : {0u, 1u, 2u, 3u, 6u, 50u}) {
      Mask want_erode(w, h), want_dilate(w, h);
      for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
          bool any_set = false, any_unset = false;
          for (std::int64_t dy = -std::int64_t(k); dy <= std::int64_t(k); ++dy)
            for (std::int64_t dx = -std::int64_t(k); dx <= std::int64_t(k); ++dx) {
              const std::int64_t nx = x + dx, ny = y + dy;
              if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
              (m.at(std::uint32_t(nx), std::uint32_t(ny)) ? any_set : any_unset) = true;
            }
          want_erode.at(std::uint32_t(x), std::uint32_t(y)) = any_unset ? 0 : 255;
          want_dilate.at(std::uint32_t(x), std::uint32_t(y)) = any_set ? 255 : 0;
        }
      EXPECT_EQ(erode(m, k), want_erode) << w << "x" << h << " k " << k;
      EXPECT_EQ(dilate(m, k), want_dilate) << w << "x" << h << " k " << k;
    }
  }
}

// Labels are given in raster order of each component's first pixel. With four-connectivity, (3, 1)
// joins (3, 0) but (1, 1) stays apart from (0, 0).
TEST(Components, FourAndEightConnectivityInScanOrder) {
  const Mask m = from_rows({
      "#..#",
      ".#.#",
      "....",
      "##..",
  });
  const auto four = label_components(m, Connectivity::kFour);
  EXPECT_EQ(four.count, 4u);
  EXPECT_EQ(four.at(0, 0), 1u);
  EXPECT_EQ(four.at(3, 0), 2u);
  EXPECT_EQ(four.at(1, 1), 3u);
  EXPECT_EQ(four.at(0, 3), 4u);
  EXPECT_EQ(four.at(1, 3), 4u);
  // Here (1, 1) joins (0, 0) diagonally, so the count drops to 3. sizes() lists the 10 unlabelled
  // pixels at index 0, then the size of each label.
  const auto eight = label_components(m, Connectivity::kEight);
  EXPECT_EQ(eight.count, 3u);
  EXPECT_EQ(eight.at(1, 1), 1u);
  EXPECT_EQ(eight.at(3, 1), 2u);
  EXPECT_EQ(eight.sizes(), (std::vector<std::uint32_t>{10, 2, 2, 2}));
}

// The Rec. 709 weights 0.2126, 0.7152 and 0.0722 give 54, 182 and 18 for full red, green and blue.
// A grey pixel keeps its value because the weights sum to 1.
TEST(ToGrey, Rec709) {
  Rgb8 rgb(4, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255, 77, 77, 77});
  EXPECT_EQ(to_grey(rgb).samples(), (std::vector<std::uint8_t>{54, 182, 18, 77}));
}

// An empty counter reports black. Colours are grouped into bins: the bin with the most pixels
// wins, then its most frequent exact colour.
TEST(ColourCounter, FullestBinThenMostFrequentColour) {
  ColourCounter c;
  EXPECT_EQ(c.dominant(), (Rgb{0, 0, 0}));
  for (int i = 0; i < 3; ++i)
    c.add({250, 250, 250});
  for (int i = 0; i < 4; ++i)
    c.add({10, 10, 10});
  // The light bin has 5 pixels against 4, though its most frequent colour has only 3.
  c.add({240, 240, 240});
  c.add({230, 230, 230});
  EXPECT_EQ(c.dominant(), (Rgb{250, 250, 250}));
  // Equal colours in the winning bin: the larger one by R, then G, then B.
  ColourCounter tie;
  tie.add({200, 10, 10});
  tie.add({200, 10, 11});
  EXPECT_EQ(tie.dominant(), (Rgb{200, 10, 11}));
}

TEST(ColourCounter, EqualBinsGoToTheLowestBinWhateverTheOrder) {
  ColourCounter a, b;
  a.add({255, 255, 255});
  a.add({0, 0, 40});
  b.add({0, 0, 40});
  b.add({255, 255, 255});
  EXPECT_EQ(a.dominant(), (Rgb{0, 0, 40}));
  EXPECT_EQ(b.dominant(), (Rgb{0, 0, 40}));
}

}  // namespace
}  // namespace tovana::page
