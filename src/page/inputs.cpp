/*
 * Prepares the images sent out for page processing. segment_image and fit scale the whole page
 * through the resize library, and crop copies one region, with an eight-pixel margin, into a new
 * image.
 */
#include "page/inputs.hpp"

#include "resize/convert.hpp"
#include "resize/resample.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::page::inputs {

using resize::saturating_cast;

Scaled segment_image(const resize::AnyImage& image) {
  const std::uint32_t w = resize::width_of(image);
  const std::uint32_t h = resize::height_of(image);
  // The scale never exceeds 1, so small pages keep their size; a 3200 x 2000 page gets 0.5 and
  // becomes 1600 x 1000.
  const float scale = std::min(1600.0f / float(std::max(w, h)), 1.0f);
  const auto side = [&](std::uint32_t n) {
    return saturating_cast<std::uint32_t>(resize::round_half_even(scale * float(n)));
  };
  return {resize::resample(image, side(w), side(h), resize::Filter::kCatmullRom), scale};
}

resize::AnyImage fit(const resize::AnyImage& image, std::uint32_t longest) {
  const std::uint32_t w = resize::width_of(image);
  const std::uint32_t h = resize::height_of(image);
  const std::uint32_t m = std::max(w, h);
  // When the image already fits, it is returned as is and never enlarged.
  if (longest >= m) return image;
  const double r = double(longest) / double(m);
  const auto side = [&](std::uint32_t n) {
    // Each side is rounded and kept at least 1, so 4000 x 1 fitted to 1000 gives 1000 x 1 rather
    // than 1000 x 0.
    return std::max(saturating_cast<std::uint32_t>(std::round(r * n)), 1u);
  };
  return resize::resample(image, side(w), side(h), resize::Filter::kLanczos3);
}

Rgb8 crop(const Rgb8& image, const CropBox& box) {
  const std::int64_t w = image.width();
  const std::int64_t h = image.height();
  static constexpr std::int64_t kMargin = 8;
  // The far edges are clipped to the page plus the margin before the margin is added, which
  // changes nothing for boxes on the page and keeps a wild box from sizing a huge image.
  const auto near = [](double v) {
    // near moves a start coordinate back by the margin but not below 0: 20 gives 12, and 3 or any
    // negative value gives 0.
    return std::max(saturating_cast<std::int64_t>(v), kMargin) - kMargin;
  };
  const auto far = [](double v, std::int64_t limit) {
    // far clips an end coordinate to the page size and then adds the margin, so on a page 1000
    // pixels wide, x1 = 5000 gives 1008.
    return std::min(saturating_cast<std::int64_t>(v), limit) + kMargin;
  };
  const std::int64_t x0 = near(box.x0);
  const std::int64_t y0 = near(box.y0);
  // The crop is at least one pixel wide even when the box is empty or inverted.
  const std::int64_t cw = std::max(far(box.x1, w), x0 + 1) - x0;
  const std::int64_t ch = std::max(far(box.y1, h), y0 + 1) - y0;
  Rgb8 out{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
  for (std::int64_t y = 0; y < ch; ++y) {
    const std::int64_t sy = y0 + y;
    // Rows past the page's bottom and columns past its right edge are not copied, so those pixels
    // of the new image keep the values it was constructed with.
    if (sy >= h) break;
    const std::int64_t sx_end = std::min(x0 + cw, w);
    if (x0 >= sx_end) continue;
    const std::uint8_t* in = image.row(std::uint32_t(sy)) + x0 * 3;
    std::copy(in, in + (sx_end - x0) * 3, out.row(std::uint32_t(y)));
  }
  return out;
}

}  // namespace tovana::page::inputs
