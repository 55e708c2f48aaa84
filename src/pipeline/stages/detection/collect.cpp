/*
 * Shared numeric helpers for the stages: pixel luminance and per-pixel differences over a
 * rectangle, first-minus-second values over sliding windows, the detector boxes within a region,
 * and the bounding box of points. Each rectangle handed in is checked against both images by
 * assertion before any pixel is read.
 */
#include "pipeline/stages/detection/collect.hpp"

#include "base/panic.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::pipeline::stages::collect {
namespace {

// Asserts that [x0, x1) x [y0, y1) is non-negative, not reversed and inside the image; an empty
// rectangle passes.
template <class Image>
void check_inside(const Image& image, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                  std::int64_t y1) {
  TOVANA_ASSERT(x0 >= 0 && y0 >= 0 && x0 <= x1 && y0 <= y1 && x1 <= image.width() &&
                y1 <= image.height());
}

}  // namespace

float luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const float l = 0.299f * static_cast<float>(r) + 0.587f * static_cast<float>(g) +
                  0.114f * static_cast<float>(b);
  // The cap keeps the result within the 8-bit range whatever float rounding gives. For example,
  // (255, 0, 0) gives 76.245, which rounds to 76.
  return std::min(std::round(l), 255.0f);
}

std::vector<float> luminance_difference(const resize::Rgb8& first, const resize::Rgb8& second,
                                        const Rect& rect) {
  check_inside(first, rect.x0, rect.y0, rect.x1, rect.y1);
  check_inside(second, rect.x0, rect.y0, rect.x1, rect.y1);
  std::vector<float> out;
  out.reserve(std::size_t{rect.x1 - rect.x0} * (rect.y1 - rect.y0));
  for (std::uint32_t y = rect.y0; y < rect.y1; ++y) {
    for (std::uint32_t x = rect.x0; x < rect.x1; ++x) {
      const float a = luminance(first.at(x, y, 0), first.at(x, y, 1), first.at(x, y, 2));
      const float b = luminance(second.at(x, y, 0), second.at(x, y, 1), second.at(x, y, 2));
      out.push_back(a - b);
    }
  }
  return out;
}

std::vector<float> float_difference(const resize::GreyF& first, const resize::GreyF& second,
                                    const Rect& rect, std::int64_t ox, std::int64_t oy) {
  // The rectangle is in page coordinates and the images start at (ox, oy). A rectangle over
  // columns 10..20 with ox = 8 therefore reads image columns 2..12.
  const std::int64_t x0 = std::int64_t{rect.x0} - ox, x1 = std::int64_t{rect.x1} - ox;
  const std::int64_t y0 = std::int64_t{rect.y0} - oy, y1 = std::int64_t{rect.y1} - oy;
  check_inside(first, x0, y0, x1, y1);
  check_inside(second, x0, y0, x1, y1);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const auto px = static_cast<std::uint32_t>(x), py = static_cast<std::uint32_t>(y);
      out.push_back(first.at(px, py) - second.at(px, py));
    }
  }
  return out;
}

std::vector<float> neighbour_differences(std::span<const float> values, std::size_t k) {
  TOVANA_ASSERT(k >= 2);
  std::vector<float> out;
  if (values.size() < k) return out;
  out.reserve(values.size() - k + 1);
  // Only the first two values of each window are used; k only sets how many results there are. For
  // n = 5 and k = 3 the results are v0 - v1, v1 - v2 and v2 - v3.
  for (std::size_t i = 0; i + k <= values.size(); ++i)
    out.push_back(values[i] - values[i + 1]);
  return out;
}

std::vector<std::size_t> in_region(std::span<const DetectionBox> boxes, std::size_t first,
                                   std::size_t last, const scope::Bounds& region) {
  TOVANA_ASSERT(first <= last && last <= boxes.size());
  const auto x = static_cast<float>(region.x);
  const auto y = static_cast<float>(region.y);
  const auto right = static_cast<float>(region.x + region.width);
  const auto bottom = static_cast<float>(region.y + region.height);
  std::vector<std::size_t> kept;
  for (std::size_t i = first; i < last; ++i) {
    const DetectionBox& b = boxes[i];
    // The comparisons are strict, so a box whose right edge equals region.x is left out. Results
    // are positions in the whole span, not offsets from first.
    if (b[2] > x && b[0] < right && b[1] < bottom && b[3] > y) kept.push_back(i);
  }
  return kept;
}

std::optional<std::array<double, 4>> point_bounds(std::span<const scene::Point> points) {
  if (points.empty()) return std::nullopt;
  // The smaller (or larger) of the two, where a NaN gives way to the other value.
  const auto pick = [](double a, double b, bool smaller) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return smaller ? std::min(a, b) : std::max(a, b);
  };
  // Folding the first point in again is harmless. A NaN in the first point gives way to the first
  // number met on that axis.
  std::array<double, 4> box = {points[0].x, points[0].y, points[0].x, points[0].y};
  for (const scene::Point& p : points) {
    box[0] = pick(box[0], p.x, true);
    box[1] = pick(box[1], p.y, true);
    box[2] = pick(box[2], p.x, false);
    box[3] = pick(box[3], p.y, false);
  }
  return box;
}

}  // namespace tovana::pipeline::stages::collect
