/*
 * Checks to_rgb8 on each sample type and channel count. Also checks that Squares::of, given a page
 * as AnyImage, gives exactly the bilinear resizes of that RGB page.
 */
#include "detector/squares.hpp"

#include "resize/bilinear.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tovana::detector {
namespace {

TEST(ToRgb8, ConvertsEveryLayoutAndDepth) {
  using resize::Image;
  // Wraps an image in AnyImage, converts it, and returns the interleaved RGB bytes for comparison.
  auto one = [](auto image) { return to_rgb8(resize::AnyImage(std::move(image))).samples(); };
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(one(Image<std::uint8_t, 1>(2, 1, {7, 200})), (Bytes{7, 7, 7, 200, 200, 200}));
  EXPECT_EQ(one(Image<std::uint8_t, 2>(1, 1, {7, 0})), (Bytes{7, 7, 7}));  // alpha dropped
  EXPECT_EQ(one(Image<std::uint8_t, 4>(1, 1, {1, 2, 3, 0})), (Bytes{1, 2, 3}));
  // 16 bits round to the nearest 8-bit value: 128 is below half of 257, 129 above.
  EXPECT_EQ(one(Image<std::uint16_t, 3>(1, 1, {128, 129, 65535})), (Bytes{0, 1, 255}));
  EXPECT_EQ(one(Image<std::uint16_t, 4>(1, 1, {257, 514, 771, 0})), (Bytes{1, 2, 3}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -1 clamps to 0, 0.5 * 255 = 127.5 rounds to 128, 2 clamps to 255, NaN gives 0, and 0.2 * 255 =
  // 51.
  EXPECT_EQ(one(Image<float, 3>(2, 1, {-1.0f, 0.5f, 2.0f, nan, 1.0f, 0.2f})),
            (Bytes{0, 128, 255, 0, 255, 51}));
  EXPECT_EQ(one(Image<float, 2>(1, 1, {0.2f, 1.0f})), (Bytes{51, 51, 51}));
}

TEST(Squares, StretchesThePageToBothSizesWithTheBilinearResize) {
  // x, y * 2 and x ^ y vary differently across both axes, so a swapped axis or channel would
  // change the resized result.
  resize::Rgb8 page(300, 100);
  for (std::uint32_t y = 0; y < page.height(); ++y) {
    for (std::uint32_t x = 0; x < page.width(); ++x) {
      page.at(x, y, 0) = static_cast<std::uint8_t>(x);
      page.at(x, y, 1) = static_cast<std::uint8_t>(y * 2);
      page.at(x, y, 2) = static_cast<std::uint8_t>(x ^ y);
    }
  }
  const Squares squares = Squares::of(resize::AnyImage(page));
  EXPECT_EQ(squares.general, resize::resize_bilinear(page, 1280, 1280));
  EXPECT_EQ(squares.comic, resize::resize_bilinear(page, 640, 640));
}

}  // namespace
}  // namespace tovana::detector
