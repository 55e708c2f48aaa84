#pragma once
// The value types of page analysis. Coordinates are page pixels with the origin at the top left
// and y growing downwards.

#include "resize/image.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovana::page {

using resize::Grey8;
using resize::GreyF;
using resize::Rgb8;
// An 8-bit grey image whose pixels are 0 (unset) or 255 (set).
using Mask = resize::Grey8;

// A rectangle as detected: it may be fractional, empty or reach outside the page.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  // max(width, 0) x max(height, 0).
  float area() const;
  float centre_x() const { return (x0 + x1) / 2; }
  float centre_y() const { return (y0 + y1) / 2; }

  friend bool operator==(const Box&, const Box&) = default;
};

// The area that a and b share, 0 when they do not meet.
float overlap(const Box& a, const Box& b);
// The smallest box that holds both.
Box united(const Box& a, const Box& b);

// Whole pixels: columns x0 <= x < x1, rows y0 <= y < y1; empty when x1 <= x0 or y1 <= y0.
struct PixelRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
  std::uint32_t width() const { return x1 > x0 ? x1 - x0 : 0; }
  std::uint32_t height() const { return y1 > y0 ? y1 - y0 : 0; }
  bool contains(std::uint32_t x, std::uint32_t y) const {
    return x >= x0 && x < x1 && y >= y0 && y < y1;
  }
  // Grown by `by` on each side, the lower edges saturating at 0, the upper ones clipped to
  // width x height.
  PixelRect grown(std::uint32_t by, std::uint32_t width, std::uint32_t height) const;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Every pixel the box touches, clipped to a width x height image (NaN counts as 0).
PixelRect pixel_rect(const Box& box, std::uint32_t width, std::uint32_t height);

struct Point {
  float x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct PixelPoint {
  std::uint32_t x = 0, y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// A closed polygon (the last point joins the first) winding either way: the bubble, sound-effect
// and glyph shapes of the online segmentation.
struct Polygon {
  std::vector<Point> points;

  // The absolute shoelace area; 0 below three points.
  float area() const;
  // The smallest and largest x and y; a polygon without points has an empty box at the origin.
  Box bounds() const;
  // Even-odd test.
  bool contains(float x, float y) const;
  // The whole pixels from the smallest to the largest point, clipped to a width x height image;
  // empty for a polygon without points.
  PixelRect pixel_bounds(std::uint32_t width, std::uint32_t height) const;
  // Sets to 255 every pixel of `mask` inside the polygon or on its outline, the mask's pixel
  // (0, 0) being the page pixel at `origin` (both truncated toward zero). Pixels beyond the mask
  // are ignored. A polygon that collapses to two distinct whole-pixel points or fewer draws
  // nothing.
  void fill(Mask& mask, Point origin) const;
  // The same with a whole-pixel origin.
  void fill_at(Mask& mask, std::int64_t origin_x, std::int64_t origin_y) const;

  friend bool operator==(const Polygon&, const Polygon&) = default;
};

// One text of the lettering plan of a page.
struct LayoutText {
  // Index into PageLayout::bubbles; absent for a text outside any bubble.
  std::optional<std::uint64_t> bubble;
  // Where the text is.
  Box area;
  // The centre of `area` lies in a sound-effect shape of the segmentation.
  bool sfx = false;

  friend bool operator==(const LayoutText&, const LayoutText&) = default;
};

// The lettering plan of a page: the bubbles that matter for lettering and the texts in reading
// order. Every bubble index is below bubbles.size(); no two texts share a bubble.
struct PageLayout {
  std::vector<Polygon> bubbles;
  std::vector<LayoutText> texts;
};

}  // namespace tovana::page
