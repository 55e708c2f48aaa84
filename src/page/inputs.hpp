#pragma once
// The images that the processing stages hand to the online service: the page for segmentation,
// reduced images for reading and translation, and the crop of one text region.

#include "page/types.hpp"

#include <cstdint>

namespace tovana::page::inputs {

struct Scaled {
  resize::AnyImage image;
  // Segmentation coordinates divided by this give page pixels.
  float scale = 1;
};

// The page at most 1600 pixels on its longer side (Catmull-Rom), in the layout it came in.
Scaled segment_image(const resize::AnyImage& image);

// The image reduced (Lanczos3) so that its longer side is `longest`, never to 0 on either side;
// an unchanged copy when it already fits.
resize::AnyImage fit(const resize::AnyImage& image, std::uint32_t longest);

// A region's crop for the reading request, grown by 8 pixels on every side and at least 1 x 1.
// Parts past the right and bottom edges of the page are black. The crop never reaches further
// than that margin beyond the page, however far the box does.
struct CropBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Rgb8 crop(const Rgb8& image, const CropBox& box);

}  // namespace tovana::page::inputs
