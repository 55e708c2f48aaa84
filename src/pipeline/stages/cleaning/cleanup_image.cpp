/*
 * Builds a page's cleanup layer from the cleaned page and the text mask, and restores an earlier
 * layer outside a region run's bounds.
 */
#include "pipeline/stages/cleaning/cleanup_image.hpp"

#include "base/panic.hpp"

#include <cstring>

namespace tovana::pipeline::stages::inpainting {

pixels::Rgba8 cleanup_pixels(const resize::Rgb8& cleaned, const resize::Grey8& mask) {
  TOVANA_ASSERT(cleaned.width() == mask.width() && cleaned.height() == mask.height());
  pixels::Rgba8 out(cleaned.width(), cleaned.height());
  const std::vector<std::uint8_t>& rgb = cleaned.samples();
  const std::vector<std::uint8_t>& text = mask.samples();
  std::vector<std::uint8_t>& rgba = out.samples();
  // Mask sample i maps to RGB bytes 3i to 3i+2 and RGBA bytes 4i to 4i+3. For example, mask 127 at
  // i=2 copies rgb[6..8] into rgba[8..10] and sets rgba[11] to 255.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] <= kTextThreshold) continue;
    std::memcpy(&rgba[i * 4], &rgb[i * 3], 3);
    rgba[i * 4 + 3] = 255;
  }
  return out;
}

void keep_outside(pixels::Rgba8& layer, const pixels::Rgba8& previous,
                  const scope::Bounds& bounds) {
  TOVANA_ASSERT(layer.width() == previous.width() && layer.height() == previous.height());
  for (std::uint32_t row = 0; row < layer.height(); ++row) {
    for (std::uint32_t col = 0; col < layer.width(); ++col) {
      // Pixels that touch the bounds keep the new layer; every other pixel takes all four channels
      // from previous.
      if (bounds.touches_pixel(col, row)) continue;
      for (int k = 0; k < 4; ++k)
        layer.at(col, row, k) = previous.at(col, row, k);
    }
  }
}

}  // namespace tovana::pipeline::stages::inpainting
