/*
 * Tests the align module on synthetic sinusoidal textures. The tests cover the working size, the
 * count of usable samples, and the iteration count for identical images. They also check the
 * fallback to the moving image when an estimate is unusable, recovery of a known shift, and the
 * bilinear sampler and gradients.
 */
#include "page/align.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace tovana::page::align {
namespace {

// A smooth grey texture, shifted right by dx.
Rgb8 texture(std::uint32_t w, std::uint32_t h, double dx = 0) {
  Rgb8 image(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double sx = x - dx;
      // The value stays within 128 ± 110, so it always fits a byte. Column x shows the unshifted
      // column x − dx, which moves the pattern right.
      const double v =
          128 + 50 * std::sin(sx / 9) + 40 * std::cos(y / 13.0) + 20 * std::sin((sx + y) / 7);
      for (unsigned c = 0; c < 3; ++c)
        image.at(x, y, c) = std::uint8_t(std::lround(v));
    }
  return image;
}

double mean_error(const Rgb8& a, const Rgb8& b, std::uint32_t margin) {
  double sum = 0;
  std::size_t n = 0;
  // Only pixels at least `margin` from every edge count, leaving out the strip where the shifted
  // texture has no match in the reference.
  for (std::uint32_t y = margin; y + margin < a.height(); ++y)
    for (std::uint32_t x = margin; x + margin < a.width(); ++x, ++n)
      sum += std::abs(int(a.at(x, y)) - int(b.at(x, y)));
  return sum / double(n);
}

TEST(Align, IdenticalImagesStopAtTheSecondIteration) {
  const Rgb8 image = texture(128, 96);
  const Grey8 mask(128, 96);
  const GreyF t = working(image);
  ASSERT_EQ(t.width(), 32u);
  ASSERT_EQ(t.height(), 24u);
  // The all-zero mask leaves every one of the 32×24 working samples usable.
  const Estimate e = estimate(t, t, usable(mask, 32, 24));
  ASSERT_TRUE(e.warp.has_value());
  EXPECT_EQ(e.iterations, 2u);
  EXPECT_EQ(e.samples, 32u * 24u);
  EXPECT_NEAR(e.warp->a11, 1, 1e-9);
  EXPECT_NEAR(e.warp->tx, 0, 1e-9);
  EXPECT_EQ(align(image, image, mask), image);
}

TEST(Align, SmallCropStillHasSixtyFourSamples) {
  const Rgb8 crop = texture(32, 30);
  const GreyF t = working(crop);
  ASSERT_EQ(t.width(), 8u);
  ASSERT_EQ(t.height(), 8u);
  // A 32×30 crop still yields an 8×8 working image, hence 64 samples.
  const Estimate e = estimate(t, t, usable(Grey8(32, 30), 8, 8));
  EXPECT_EQ(e.samples, 64u);
  EXPECT_TRUE(e.warp.has_value());
}

TEST(Align, UnusableEstimatesReturnTheMovingImage) {
  const Rgb8 reference = texture(128, 128);
  const Rgb8 moving = texture(128, 128, 4);
  // A mask over nearly everything leaves too few samples.
  Grey8 mask(128, 128);
  std::fill(mask.samples().begin(), mask.samples().end(), 255);
  // Only a 40×40 corner of the 128×128 mask is cleared.
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x)
      mask.at(x, y) = 0;
  EXPECT_EQ(align(moving, reference, mask), moving);
  // A flat crop gives nothing to correlate.
  Rgb8 flat(64, 64);
  std::fill(flat.samples().begin(), flat.samples().end(), 90);
  Rgb8 flat_moving = flat;
  // The one changed pixel makes a returned moving image distinguishable from the reference.
  flat_moving.at(3, 3) = 0;
  EXPECT_FALSE(estimate(working(flat), working(flat), usable(Grey8(64, 64), 16, 16)).warp);
  EXPECT_EQ(align(flat_moving, flat, Grey8(64, 64)), flat_moving);
}

TEST(Align, ShiftedCropIsShiftedBack) {
  for (const std::uint32_t size : {128u, 256u}) {
    SCOPED_TRACE(size);
    const Rgb8 reference = texture(size, size);
    const Rgb8 moving = texture(size, size, 4);
    const Grey8 mask(size, size);
    const Estimate e =
        estimate(working(reference), working(moving), usable(mask, size / 4, size / 4));
    ASSERT_TRUE(e.warp.has_value());
    // A quarter of the shift at quarter size, measured at the centre (the fitted map may also
    // scale a little, from the borders).
    const double c = size / 8.0;
    EXPECT_NEAR(e.warp->u(c, c) - c, 1.0, 0.1);
    EXPECT_NEAR(e.warp->v(c, c) - c, 0.0, 0.1);
    const double before = mean_error(moving, reference, 12);
    const Rgb8 aligned = align(moving, reference, mask);
    const double after = mean_error(aligned, reference, 12);
    EXPECT_GT(before, 10.0);
    EXPECT_LT(after, 1.5) << "before " << before;
  }
}

TEST(Align, Bilinear) {
  GreyF g(2, 2, {0, 10, 20, 30});
  EXPECT_DOUBLE_EQ(bilinear(g, 0, 0), 0);
  EXPECT_DOUBLE_EQ(bilinear(g, 1, 1), 30);
  EXPECT_DOUBLE_EQ(bilinear(g, 0.5, 0.5), 15);
  // Values run row by row, so (x, y) = (0.25, 1) lies a quarter of the way along the bottom row
  // from 20 to 30, giving 22.5.
  EXPECT_DOUBLE_EQ(bilinear(g, 0.25, 1), 22.5);
  const Gradients d = gradients(GreyF(3, 1, {0, 4, 10}));
  EXPECT_FLOAT_EQ(d.gx.at(0, 0), 2);  // one-sided, still halved
  // The middle sample takes the central difference halved: (10 − 0) / 2 = 5.
  EXPECT_FLOAT_EQ(d.gx.at(1, 0), 5);
  EXPECT_FLOAT_EQ(d.gx.at(2, 0), 3);
  // A single row has no vertical change, so gy is 0.
  EXPECT_FLOAT_EQ(d.gy.at(1, 0), 0);
}

}  // namespace
}  // namespace tovana::page::align
