#include "resize/bilinear.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace tovana::resize {
namespace {

Rgb8 noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  Rgb8 image(w, h);
  std::uint32_t s = seed;
  for (auto& v : image.samples()) {
    s = s * 1664525u + 1013904223u;
    v = std::uint8_t(s >> 24);
  }
  return image;
}

Rgb8 uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Rgb8 image(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      image.at(x, y, 0) = r;
      image.at(x, y, 1) = g;
      image.at(x, y, 2) = b;
    }
  return image;
}

TEST(BilinearSpans, UpscaleByTwoBlendsNeighboursAndRenormalisesAtBorder) {
  const auto spans = bilinear_spans(4, 8);
  ASSERT_EQ(spans.size(), 8u);
  // Output 0: centre 0.25, sources 0 (d = 0.25) only after the clipped left neighbour.
  EXPECT_EQ(spans[0].start, 0u);
  ASSERT_EQ(spans[0].weights.size(), 1u);
  EXPECT_EQ(spans[0].weights[0], 1 << 22);
  // Output 1: centre 0.75, sources 0 and 1 weighted 3/4 and 1/4.
  EXPECT_EQ(spans[1].start, 0u);
  EXPECT_EQ(spans[1].weights, (std::vector<std::int32_t>{3 << 20, 1 << 20}));
  EXPECT_EQ(spans[2].start, 0u);
  EXPECT_EQ(spans[2].weights, (std::vector<std::int32_t>{1 << 20, 3 << 20}));
}

TEST(BilinearSpans, DownscaleByFourIsATentOverEightSources) {
  const auto spans = bilinear_spans(16, 4);
  // Output 1: centre 6, support 4: sources 2..9 with tent weights 0.5/4, 1.5/4, ... normalised.
  EXPECT_EQ(spans[1].start, 2u);
  ASSERT_EQ(spans[1].weights.size(), 8u);
  EXPECT_EQ(spans[1].weights.front(), spans[1].weights.back());
  EXPECT_EQ(spans[1].weights[3], spans[1].weights[4]);
  EXPECT_EQ(spans[1].weights[0] * 7, spans[1].weights[3]);
  for (const auto& s : spans) {
    const auto sum = std::accumulate(s.weights.begin(), s.weights.end(), std::int64_t{0});
    EXPECT_NEAR(double(sum), double(1 << 22), double(s.weights.size()));
  }
}

// The row loops accumulate in i32, which holds as long as no span's weights add up to more than
// 2^23. The fullest span is the single output of a source that rounds every weight up from a
// half: 2^22 / 0.75 sources into one.
TEST(BilinearSpans, WeightsOfASpanAddUpToAtMostTwiceOne) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {5592405, 1}, {1000, 3}, {7, 5}, {2, 9}, {1, 1}};
  for (auto [n, t] : sizes) {
    std::int64_t fullest = 0;
    for (const Span& s : bilinear_spans(n, t)) {
      std::int64_t sum = 0;
      for (std::int32_t w : s.weights) {
        ASSERT_GE(w, 0);
        sum += w;
      }
      fullest = std::max(fullest, sum);
    }
    EXPECT_LE(fullest, std::int64_t{2} << 22) << n << " into " << t;
    if (n == 5592405) {
      EXPECT_EQ(fullest, n);  // every weight rounded up from just over a half
    }
  }
}

// The two passes written out plainly from the spans.
Rgb8 reference(const Rgb8& src, std::uint32_t w, std::uint32_t h) {
  const auto pass = [](const Rgb8& in, std::uint32_t ow, std::uint32_t oh, bool across) {
    const auto spans = across ? bilinear_spans(in.width(), ow) : bilinear_spans(in.height(), oh);
    Rgb8 out(ow, oh);
    for (std::uint32_t y = 0; y < oh; ++y)
      for (std::uint32_t x = 0; x < ow; ++x)
        for (unsigned c = 0; c < 3; ++c) {
          const Span& s = spans[across ? x : y];
          std::int64_t acc = 1 << 21;
          for (std::size_t i = 0; i < s.weights.size(); ++i) {
            const auto at = s.start + std::uint32_t(i);
            acc += std::int64_t{s.weights[i]} * (across ? in.at(at, y, c) : in.at(x, at, c));
          }
          out.at(x, y, c) = std::uint8_t(std::clamp<std::int64_t>(acc >> 22, 0, 255));
        }
    return out;
  };
  const Rgb8 wide = w == src.width() ? src : pass(src, w, src.height(), true);
  return h == src.height() ? wide : pass(wide, w, h, false);
}

TEST(ResizeBilinear, MatchesThePlainPassesAtOddSizes) {
  for (bool vector_kernels : {true, false}) {
    set_vector_kernels_for_testing(vector_kernels);
    for (auto [sw, sh, w, h] : {std::array<std::uint32_t, 4>{37, 23, 17, 9},
                                {37, 23, 80, 61},
                                {5, 200, 3, 7},
                                {129, 3, 20, 3},
                                {3, 129, 3, 20},
                                {300, 40, 61, 33},
                                {1, 1, 5, 5},
                                {64, 64, 1, 1}}) {
      const Rgb8 src = noise(sw, sh, sw * 31 + sh);
      EXPECT_EQ(resize_bilinear(src, w, h), reference(src, w, h))
          << sw << "x" << sh << " -> " << w << "x" << h << (vector_kernels ? "" : " (portable)");
    }
  }
  set_vector_kernels_for_testing(true);
}

TEST(ResizeBilinear, SameSizeIsByteIdentical) {
  const Rgb8 src = noise(37, 23);
  EXPECT_EQ(resize_bilinear(src, 37, 23), src);
}

TEST(ResizeBilinear, ZeroSizeGivesEmptyImage) {
  const Rgb8 src = noise(5, 5);
  EXPECT_TRUE(resize_bilinear(src, 0, 5).empty());
  EXPECT_TRUE(resize_bilinear(src, 5, 0).empty());
}

TEST(ResizeBilinear, UniformStaysUniformAtAnySize) {
  const Rgb8 src = uniform(50, 31, 200, 17, 255);
  for (auto [w, h] : {std::pair{13u, 7u}, {50u, 90u}, {128u, 31u}, {1u, 1u}, {640u, 640u}}) {
    EXPECT_EQ(resize_bilinear(src, w, h), uniform(w, h, 200, 17, 255)) << w << "x" << h;
  }
}

TEST(ResizeBilinear, SingleAxisChangesMatchTheOtherPassAlone) {
  const Rgb8 src = noise(20, 12);
  // Only the width changes: every row is resampled on its own.
  const Rgb8 wide = resize_bilinear(src, 7, 12);
  for (std::uint32_t y = 0; y < 12; ++y) {
    Rgb8 row(20, 1, std::vector<std::uint8_t>(src.row(y), src.row(y) + src.stride()));
    const Rgb8 one = resize_bilinear(row, 7, 1);
    EXPECT_TRUE(std::equal(one.samples().begin(), one.samples().end(), wide.row(y)));
  }
  // Only the height changes: the horizontal pass is a copy, so columns are independent.
  const Rgb8 tall = resize_bilinear(src, 20, 30);
  Rgb8 column(1, 12);
  for (std::uint32_t y = 0; y < 12; ++y)
    for (unsigned c = 0; c < 3; ++c)
      column.at(0, y, c) = src.at(5, y, c);
  const Rgb8 one = resize_bilinear(column, 1, 30);
  for (std::uint32_t y = 0; y < 30; ++y)
    for (unsigned c = 0; c < 3; ++c)
      EXPECT_EQ(one.at(0, y, c), tall.at(5, y, c));
}

TEST(ResizeBilinear, DownscaleByTwoAveragesPairs) {
  // Scale 2: support 2, centre of output j is 2j + 1; sources 2j and 2j+1 get 3/4, their outer
  // neighbours 1/4, normalised over what lies inside the image.
  Rgb8 src(4, 1);
  const std::uint8_t v[4] = {0, 100, 200, 40};
  for (std::uint32_t x = 0; x < 4; ++x)
    for (unsigned c = 0; c < 3; ++c)
      src.at(x, 0, c) = v[x];
  const Rgb8 out = resize_bilinear(src, 2, 1);
  // Output 0: (0·3 + 100·3 + 200·1) / 7 = 71.43 -> 71.
  EXPECT_EQ(out.at(0, 0), 71);
  // Output 1: (100·1 + 200·3 + 40·3) / 7 = 117.14 -> 117.
  EXPECT_EQ(out.at(1, 0), 117);
}

}  // namespace
}  // namespace tovana::resize
