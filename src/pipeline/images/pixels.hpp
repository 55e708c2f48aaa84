#pragma once
// Decoded page images in the three layouts the stage work hands on: RGBA to paint over, RGB for
// the service and the detector, 8-bit grey for analysis.
//
// 16-bit samples are scaled to 8 bits with rounding, float samples are clamped to 0..1 first; an
// image without alpha becomes opaque, and alpha is dropped where the target has none. Grey from
// colour is min(round(0.299 R + 0.587 G + 0.114 B), 255), halves away from zero.
#include "resize/image.hpp"

#include <cstdint>

namespace tovana::pipeline::pixels {

using Rgba8 = resize::Image<std::uint8_t, 4>;

Rgba8 to_rgba8(const resize::AnyImage& image);
resize::Rgb8 to_rgb8(const resize::AnyImage& image);
resize::Grey8 to_grey8(const resize::AnyImage& image);

// The luma of one 8-bit pixel, as above.
inline std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // In thousandths the weights are exact, so adding a half before dividing rounds as said.
  const unsigned v = (299u * r + 587u * g + 114u * b + 500u) / 1000u;
  return static_cast<std::uint8_t>(v > 255u ? 255u : v);
}

}  // namespace tovana::pipeline::pixels
