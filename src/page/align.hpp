#pragma once
// Brings an image that the online service redrew back into register with the piece of the page it
// was made from. An affine map between the two is estimated on quarter-size, blurred grey copies
// by maximising the enhanced correlation coefficient (Evangelidis and Psarakis), and the redrawn
// image is resampled through it at full size. An estimate that fails leaves the image as it came.

#include "page/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovana::page::align {

// A reference point (x, y) corresponds to the moving point
// (a11 x + a12 y + tx, a21 x + a22 y + ty).
struct Warp {
  double a11 = 1, a12 = 0, tx = 0;
  double a21 = 0, a22 = 1, ty = 0;

  double u(double x, double y) const { return a11 * x + a12 * y + tx; }
  double v(double x, double y) const { return a21 * x + a22 * y + ty; }
};

// `moving` resampled into register with `reference`, of the moving image's size. `mask` has the
// reference's size; its non-zero pixels (the lettering, where the two are meant to differ) are
// left out of the comparison.
Rgb8 align(const Rgb8& moving, const Rgb8& reference, const Grey8& mask);

// Bilinear interpolation for 0 <= u <= width - 1 and 0 <= v <= height - 1.
double bilinear(const GreyF& image, double u, double v);

// Central differences, halved, with coordinates clamped into the image (one-sided at the border).
struct Gradients {
  GreyF gx;
  GreyF gy;
};
Gradients gradients(const GreyF& image);

// The working copy of an image: Rec. 709 grey, blurred (sigma 3), reduced to a quarter of each
// side (at least 8) with the triangle filter.
GreyF working(const Rgb8& image);

// The pixels of a working image that the estimate may use: those whose mask pixel is 0, sampled
// down to width x height, eroded by 4.
Mask usable(const Grey8& mask, std::uint32_t width, std::uint32_t height);

struct Estimate {
  // None when the estimate failed.
  std::optional<Warp> warp;
  // The iteration that ended the estimate (1-based).
  std::uint32_t iterations = 0;
  // Samples of that iteration.
  std::size_t samples = 0;
};

// The warp from working reference to working moving image, at most 200 iterations.
Estimate estimate(const GreyF& reference, const GreyF& moving, const Mask& usable);

}  // namespace tovana::page::align
