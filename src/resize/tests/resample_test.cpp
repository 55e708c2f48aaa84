/*
 * Checks resample's outward behaviour under each of the four filters: uniform images keep their
 * value, an unchanged size returns the same samples, overshoot at hard edges saturates in 8-bit
 * samples, the nearest filter picks the pixel under each output centre, and an AnyImage keeps its
 * alternative.
 */
#include "resize/resample.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tovana::resize::resample_test {
namespace {

constexpr Filter kFilters[] = {Filter::kNearest, Filter::kTriangle, Filter::kCatmullRom,
                               Filter::kLanczos3};

template <typename T, unsigned C>
Image<T, C> filled(std::uint32_t w, std::uint32_t h, T v) {
  Image<T, C> image(w, h);
  std::fill(image.samples().begin(), image.samples().end(), v);
  return image;
}

TEST(Resample, UniformImagesStayUniformUnderEveryFilter) {
  for (Filter f : kFilters) {
    for (auto [w, h] : {std::pair{7u, 3u}, {100u, 61u}, {23u, 40u}, {1u, 1u}}) {
      // A 1x1 target is included, and 255 and 65535 sit at the top of their ranges, so a filter
      // whose weights did not sum to one, or rounding that lost the top value, would show here.
      EXPECT_EQ((resample(filled<std::uint8_t, 3>(40, 23, 201), w, h, f)),
                (filled<std::uint8_t, 3>(w, h, 201)));
      EXPECT_EQ((resample(filled<std::uint8_t, 1>(40, 23, 255), w, h, f)),
                (filled<std::uint8_t, 1>(w, h, 255)));
      EXPECT_EQ((resample(filled<std::uint16_t, 4>(40, 23, 65535), w, h, f)),
                (filled<std::uint16_t, 4>(w, h, 65535)));
    }
  }
}

TEST(Resample, SameSizeIsACopy) {
  Image<std::uint8_t, 3> src(9, 5);
  for (std::size_t i = 0; i < src.samples().size(); ++i)
    src.samples()[i] = std::uint8_t(i * 37);
  for (Filter f : kFilters)
    EXPECT_EQ(resample(src, 9, 5, f), src);
}

TEST(Resample, RingingIsClampedToTheSampleRange) {
  // A hard edge overshoots with Lanczos3 and Catmull-Rom; the integers must saturate, not wrap.
  Image<std::uint8_t, 1> src(8, 1);
  for (std::uint32_t x = 0; x < 8; ++x)
    src.at(x, 0) = x < 4 ? 0 : 255;
  for (Filter f : {Filter::kCatmullRom, Filter::kLanczos3}) {
    // The edge at source x = 4 lands near output x = 4 * 19 / 8 = 9.5, so columns 0–6 and 12–18
    // lie at least 2.5 output pixels from it.
    const auto out = resample(src, 19, 1, f);
    EXPECT_EQ(out.at(0, 0), 0);
    EXPECT_EQ(out.at(18, 0), 255);
    // A wrapped undershoot would read near 255 on the dark side, a wrapped overshoot near 0.
    for (std::uint32_t x = 0; x < 7; ++x)
      EXPECT_LT(out.at(x, 0), 32) << x;
    for (std::uint32_t x = 12; x < 19; ++x)
      EXPECT_GT(out.at(x, 0), 223) << x;
  }
}

TEST(Resample, NearestPicksThePixelUnderTheCentre) {
  Image<std::uint8_t, 1> src(4, 1, {10, 20, 30, 40});
  // For 4 to 2, the output centres fall at source x = 1 and 3, giving 20 and 40; for 4 to 8, at
  // 0.25, 0.75, 1.25 and so on, each value twice.
  EXPECT_EQ(resample(src, 2, 1, Filter::kNearest).samples(), (std::vector<std::uint8_t>{20, 40}));
  EXPECT_EQ(resample(src, 8, 1, Filter::kNearest).samples(),
            (std::vector<std::uint8_t>{10, 10, 20, 20, 30, 30, 40, 40}));
}

TEST(Resample, AnyImageKeepsItsLayout) {
  AnyImage image = Image<float, 2>(10, 10);
  const AnyImage out = resample(image, 4, 3, Filter::kLanczos3);
  ASSERT_TRUE((std::holds_alternative<Image<float, 2>>(out)));
  EXPECT_EQ(width_of(out), 4u);
  EXPECT_EQ(height_of(out), 3u);
}

}  // namespace
}  // namespace tovana::resize::resample_test
