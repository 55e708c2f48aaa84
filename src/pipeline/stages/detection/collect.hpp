#pragma once
// Small list steps that several stages share and whose numeric rules (rounding, order, bounds)
// matter to their results. All are pure. Positions and rectangles come from the caller's own
// lists and images: one outside them is a fault of the caller and panics.
#include "pipeline/run/scope.hpp"
#include "resize/image.hpp"
#include "scene/components/spatial.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovana::pipeline::stages::collect {

// Columns x0..x1 and rows y0..y1, the ends excluded.
struct Rect {
  Rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1)
      : x0(x0), y0(y0), x1(x1), y1(y1) {}
  std::uint32_t x0;
  std::uint32_t y0;
  std::uint32_t x1;
  std::uint32_t y1;
};

// The luminance 0.299 R + 0.587 G + 0.114 B of an 8-bit pixel, rounded half away from zero and
// capped at 255.
float luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Row by row, L(first) - L(second) of each pixel of the rectangle, which lies inside both.
std::vector<float> luminance_difference(const resize::Rgb8& first, const resize::Rgb8& second,
                                        const Rect& rect);

// Row by row over the rectangle, first(x - ox, y - oy) - second(x - ox, y - oy).
std::vector<float> float_difference(const resize::GreyF& first, const resize::GreyF& second,
                                    const Rect& rect, std::int64_t ox, std::int64_t oy);

// For each window of k consecutive values (k at least 2), its first value minus its second:
// n - k + 1 results, none when n < k.
std::vector<float> neighbour_differences(std::span<const float> values, std::size_t k);

// A detector box: x1, y1, x2, y2.
using DetectionBox = std::array<float, 4>;

// The positions in [first, last) whose box overlaps the region with positive area; a box that
// only touches the region's edge is left out.
std::vector<std::size_t> in_region(std::span<const DetectionBox> boxes, std::size_t first,
                                   std::size_t last, const scope::Bounds& region);

// The bounding box (smallest x, smallest y, largest x, largest y) of the points; none without
// points. A NaN coordinate is passed over wherever it stands; an axis of NaN alone gives NaN.
// Stored geometry holds finite points only, so the rule matters to hand-built lists.
std::optional<std::array<double, 4>> point_bounds(std::span<const scene::Point> points);

}  // namespace tovana::pipeline::stages::collect
