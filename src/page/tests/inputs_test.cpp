/*
 * Checks how page images are resized and cropped. segment_image scales an image so its longer side
 * is at most 1600 and reports the scale it used. fit shrinks an image to a given longest side, and
 * crop cuts out a box grown by a margin. The tests pin down sizes, scales, the rounding of
 * fractional sides, the pixel type kept, and crop's clipping and black padding, using numbered
 * images whose values reveal where each pixel came from.
 */
#include "page/inputs.hpp"

#include <gtest/gtest.h>

namespace tovana::page::inputs {
namespace {

using resize::AnyImage;
using resize::Image;

// 1600 / 3000 is 0.53333336 in float, and 2000 times that is 1066.67, giving 1067. An image
// already within 1600 keeps scale 1 and its 16-bit RGBA type.
TEST(SegmentImage, LongerSideAtMost1600) {
  const auto big = segment_image(AnyImage(Rgb8(3000, 2000)));
  EXPECT_EQ(big.scale, 0.53333336f);
  EXPECT_EQ(resize::width_of(big.image), 1600u);
  EXPECT_EQ(resize::height_of(big.image), 1067u);
  EXPECT_TRUE(std::holds_alternative<Rgb8>(big.image));

  const auto small = segment_image(AnyImage(Image<std::uint16_t, 4>(800, 600)));
  EXPECT_EQ(small.scale, 1.0f);
  EXPECT_EQ(resize::width_of(small.image), 800u);
  EXPECT_EQ(resize::height_of(small.image), 600u);
  EXPECT_TRUE((std::holds_alternative<Image<std::uint16_t, 4>>(small.image)));
}

TEST(Fit, ReducesToTheLongestSideNeverToZero) {
  struct Case {
    std::uint32_t w, h, longest, want_w, want_h;
  };
  // Each side is scaled by longest / longer side and rounded. 10 × 0.768 = 7.68 gives 8, and 3 ×
  // 0.1536 = 0.46, which would round to 0, is kept at 1. 1200 × 900 becomes 768 × 576, and sides
  // already within the limit stay as they are.
  for (const Case& c : {Case{1000, 10, 768, 768, 8},
                        {5000, 3, 768, 768, 1},
                        {3, 5000, 640, 1, 640},
                        {1200, 900, 768, 768, 576},
                        {768, 500, 768, 768, 500},
                        {300, 200, 768, 300, 200},
                        {1000, 5, 500, 500, 3}}) {  // 2.5 rounds away from zero
    const AnyImage out = fit(AnyImage(Grey8(c.w, c.h)), c.longest);
    EXPECT_EQ(resize::width_of(out), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(resize::height_of(out), c.want_h) << c.w << "x" << c.h;
  }
}

TEST(Fit, UnchangedWhenItFits) {
  Image<float, 3> image(20, 10);
  for (std::size_t i = 0; i < image.samples().size(); ++i)
    image.samples()[i] = float(i) * 0.25f;
  EXPECT_EQ((std::get<Image<float, 3>>(fit(AnyImage(image), 20))), image);
}

// Red is x + 1 and green is y + 1, so every page pixel is at least 1 in those channels and a 0 can
// only be black padding. Blue is a fixed 200.
Rgb8 numbered(std::uint32_t w, std::uint32_t h) {
  Rgb8 image(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      image.at(x, y, 0) = std::uint8_t(x + 1);
      image.at(x, y, 1) = std::uint8_t(y + 1);
      image.at(x, y, 2) = 200;
    }
  return image;
}

// The box corners are floored and grown by 8. x runs from 2 − 8, clipped to 0, up to 10 + 8 = 18,
// and y from 0 up to 12 + 8 = 20. Columns from 12 and rows from 15 therefore lie past the 12 × 15
// page.
TEST(Crop, GrowsByEightAndBlackensPastTheEdges) {
  const Rgb8 page = numbered(12, 15);
  const Rgb8 c = crop(page, {2.7, 3.2, 10.0, 12.9});
  ASSERT_EQ(c.width(), 18u);
  ASSERT_EQ(c.height(), 20u);
  EXPECT_EQ(c.at(0, 0, 0), 1);
  EXPECT_EQ(c.at(11, 14, 0), 12);
  EXPECT_EQ(c.at(11, 14, 1), 15);
  for (unsigned ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(c.at(12, 0, ch), 0);  // past the right edge
    EXPECT_EQ(c.at(0, 15, ch), 0);  // past the bottom edge
    EXPECT_EQ(c.at(17, 19, ch), 0);
  }
}

// Floored corners 20 and 15, less 8, put the first pixel at (12, 7), hence red 13 and green 8. The
// end 16.5 floors to 16 before 8 is added.
TEST(Crop, OffsetBoxStartsAtTheGrownCorner) {
  const Rgb8 page = numbered(40, 40);
  const Rgb8 c = crop(page, {20.9, 15.0, 22.0, 16.5});
  EXPECT_EQ(c.width(), 22u - 12u + 8u);
  EXPECT_EQ(c.height(), 16u - 7u + 8u);
  EXPECT_EQ(c.at(0, 0, 0), 13);
  EXPECT_EQ(c.at(0, 0, 1), 8);
}

TEST(Crop, DegenerateAndWildBoxesStaySmall) {
  const Rgb8 page = numbered(30, 20);
  // Inverted: at least 1 x 1.
  const Rgb8 inverted = crop(page, {25, 15, 2, -5});
  // The grown start 25 − 8 = 17 is kept, so the single pixel has red 18.
  EXPECT_EQ(inverted.width(), 1u);
  EXPECT_EQ(inverted.height(), 1u);
  EXPECT_EQ(inverted.at(0, 0, 0), 18);
  // Reaching far past the page: clipped to the page plus the margin, the same pixels as a box
  // that ends at the page edge.
  const Rgb8 wild = crop(page, {10, 5, 1e15, 1e300});
  EXPECT_EQ(wild, crop(page, {10, 5, 30, 20}));
  EXPECT_EQ(wild.width(), 30u + 8u - 2u);
  // NaN counts as 0; a box wholly beyond the page is a single black pixel.
  EXPECT_EQ(crop(page, {std::nan(""), 0, 4, 4}).width(), 12u);
  // Both corners lie far past the page, so the range is empty. It still yields one pixel, black
  // because it lies past the edge.
  const Rgb8 beyond = crop(page, {1e12, 1e12, 2e12, 2e12});
  EXPECT_EQ(beyond.width(), 1u);
  EXPECT_EQ(beyond.height(), 1u);
  EXPECT_EQ(beyond.at(0, 0, 2), 0);
}

// 1600 / 3200 = 0.5 exactly, so a 5-pixel side becomes 2.5: halves go to even here.
TEST(SegmentImage, HalfPixelsRoundToEven) {
  // Unlike fit, which rounds 2.5 up to 3, segment_image sends the half to even, giving 2.
  const auto out = segment_image(AnyImage(Grey8(3200, 5)));
  EXPECT_EQ(out.scale, 0.5f);
  EXPECT_EQ(resize::width_of(out.image), 1600u);
  EXPECT_EQ(resize::height_of(out.image), 2u);
}

}  // namespace
}  // namespace tovana::page::inputs
