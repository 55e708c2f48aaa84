// The resampler against the plain two-pass form it replaced: the same bytes for every layout,
// filter and kind of size change, and on the A4 page of the benchmark.
#include "reference_resample.hpp"
#include "resize/resample.hpp"
#include "resize/tests/a4_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace tovana::resize {
namespace {

constexpr Filter kFilters[] = {Filter::kNearest, Filter::kTriangle, Filter::kCatmullRom,
                               Filter::kLanczos3};

template <typename T, unsigned C>
Image<T, C> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image<T, C> image(w, h);
  std::mt19937 rng(seed);
  for (T& v : image.samples()) {
    if constexpr (std::is_floating_point_v<T>) {
      v = std::uniform_real_distribution<T>(-0.5, 1.5)(rng);
    } else {
      // Hard edges as well as noise, so that the cubic filters ring past both ends of the range.
      const std::uint32_t r = rng();
      v = (r & 3) == 0 ? std::numeric_limits<T>::max() : (r & 3) == 1 ? T(0) : T(r >> 8);
    }
  }
  return image;
}

template <typename T, unsigned C>
void expect_same_bytes(const Image<T, C>& source, std::uint32_t w, std::uint32_t h) {
  for (Filter f : kFilters) {
    const Image<T, C> ours = resample(source, w, h, f);
    const Image<T, C> theirs = reference::resample(source, w, h, f);
    ASSERT_EQ(ours.width(), theirs.width());
    ASSERT_EQ(ours.height(), theirs.height());
    EXPECT_EQ(std::memcmp(ours.samples().data(), theirs.samples().data(),
                          ours.samples().size() * sizeof(T)),
              0)
        << source.width() << "x" << source.height() << " -> " << w << "x" << h << " filter "
        << int(f) << " channels " << C << " sample bytes " << sizeof(T);
  }
}

// Reductions, enlargements, either side kept, one-pixel images and a reduction deep enough for
// the nearest filter to pass over whole source rows.
constexpr std::uint32_t kSizes[][4] = {
    {40, 23, 17, 9}, {40, 23, 100, 61}, {40, 23, 40, 11}, {40, 23, 13, 23}, {40, 23, 40, 23},
    {1, 1, 5, 3},    {9, 1, 4, 1},      {1, 30, 1, 7},    {200, 150, 7, 5}, {33, 57, 32, 58},
};

TEST(ResampleExact, EveryLayoutMatchesTheTwoPassForm) {
  std::uint32_t seed = 1;
  for (const auto& [sw, sh, w, h] : kSizes) {
    expect_same_bytes(noise<std::uint8_t, 1>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<std::uint8_t, 2>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<std::uint8_t, 3>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<std::uint8_t, 4>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<std::uint16_t, 3>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<float, 1>(sw, sh, ++seed), w, h);
    expect_same_bytes(noise<float, 4>(sw, sh, ++seed), w, h);
  }
}

TEST(ResampleExact, FloatSpecialValuesPassThroughAlike) {
  // Infinities, NaN and negative zero go through the same arithmetic, bit for bit.
  Image<float, 1> image = noise<float, 1>(19, 13, 99);
  image.at(3, 4) = std::numeric_limits<float>::infinity();
  image.at(10, 2) = -std::numeric_limits<float>::infinity();
  image.at(15, 9) = std::numeric_limits<float>::quiet_NaN();
  image.at(0, 0) = -0.0f;
  for (const auto& [w, h] : {std::pair{7u, 5u}, {19u, 13u}, {19u, 30u}, {40u, 13u}})
    expect_same_bytes(image, w, h);
}

TEST(ResampleExact, TheSegmentationInputOfAnA4Page) {
  const Rgb8 page = testing::a4_page();
  EXPECT_EQ(resample(page, 1131, 1600, Filter::kCatmullRom),
            reference::resample(page, 1131, 1600, Filter::kCatmullRom));
  EXPECT_EQ(resample(page, 1024, 1448, Filter::kLanczos3),
            reference::resample(page, 1024, 1448, Filter::kLanczos3));
}

}  // namespace
}  // namespace tovana::resize
