#include "page/types.hpp"

#include "resize/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::page {

using resize::saturating_cast;

float Box::area() const {
  return std::max(x1 - x0, 0.0f) * std::max(y1 - y0, 0.0f);
}

float overlap(const Box& a, const Box& b) {
  return std::max(std::min(a.x1, b.x1) - std::max(a.x0, b.x0), 0.0f) *
         std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0f);
}

Box united(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

PixelRect PixelRect::grown(std::uint32_t by, std::uint32_t width, std::uint32_t height) const {
  return {x0 > by ? x0 - by : 0, y0 > by ? y0 - by : 0,
          std::uint32_t(std::min<std::uint64_t>(std::uint64_t{x1} + by, width)),
          std::uint32_t(std::min<std::uint64_t>(std::uint64_t{y1} + by, height))};
}

namespace {
// max(v, 0) that also maps NaN to 0.
float non_negative(float v) {
  return v > 0 ? v : 0.0f;
}
}  // namespace

PixelRect pixel_rect(const Box& box, std::uint32_t width, std::uint32_t height) {
  return {std::min(saturating_cast<std::uint32_t>(non_negative(box.x0)), width),
          std::min(saturating_cast<std::uint32_t>(non_negative(box.y0)), height),
          std::min(saturating_cast<std::uint32_t>(non_negative(std::ceil(box.x1))), width),
          std::min(saturating_cast<std::uint32_t>(non_negative(std::ceil(box.y1))), height)};
}

float Polygon::area() const {
  if (points.size() < 3) return 0;
  float sum = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum) * 0.5f;
}

Box Polygon::bounds() const {
  if (points.empty()) return {};
  Box b{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

bool Polygon::contains(float x, float y) const {
  bool inside = false;
  const std::size_t n = points.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point& pi = points[i];
    const Point& pj = points[j];
    if ((pi.y > y) != (pj.y > y) && x < (pj.x - pi.x) * (y - pi.y) / (pj.y - pi.y) + pi.x)
      inside = !inside;
  }
  return inside;
}

PixelRect Polygon::pixel_bounds(std::uint32_t width, std::uint32_t height) const {
  if (points.empty()) return {};
  const Box b = bounds();
  const auto up = [](float v, std::uint32_t limit) {
    return std::uint32_t(std::min<std::uint64_t>(
        std::uint64_t{saturating_cast<std::uint32_t>(non_negative(v))} + 1, limit));
  };
  return {saturating_cast<std::uint32_t>(non_negative(b.x0)),
          saturating_cast<std::uint32_t>(non_negative(b.y0)), up(b.x1, width), up(b.y1, height)};
}

void Polygon::fill(Mask& mask, Point origin) const {
  fill_at(mask, saturating_cast<std::int32_t>(origin.x), saturating_cast<std::int32_t>(origin.y));
}

namespace {

struct IPoint {
  std::int64_t x, y;
  bool operator==(const IPoint&) const = default;
};

void set(Mask& mask, std::int64_t x, std::int64_t y) {
  if (x >= 0 && y >= 0 && x < mask.width() && y < mask.height())
    mask.at(std::uint32_t(x), std::uint32_t(y)) = 255;
}

// Rows from a to b clipped to [lo, hi), as a half-open range.
std::pair<std::int64_t, std::int64_t> clip(std::int64_t a, std::int64_t b, std::int64_t lo,
                                           std::int64_t hi) {
  return {std::max(std::min(a, b), lo), std::min(std::max(a, b) + 1, hi)};
}

// Offsets along an edge are rounded before the whole-pixel end is added, so that a polygon comes
// out the same wherever the canvas origin lies: the canvases of one bubble are cut differently
// near the page edge, and a rounding that depended on the origin would move its outline there.
std::int64_t rounded(double offset) {
  return saturating_cast<std::int64_t>(std::round(offset));
}

// Sets one pixel per row and one per column that the segment crosses, which leaves no gaps
// whatever its slope, and works only over the part of the segment that lies on the mask.
void draw_segment(Mask& mask, IPoint a, IPoint b) {
  const std::int64_t w = mask.width();
  const std::int64_t h = mask.height();
  if (a == b) return set(mask, a.x, a.y);
  if (a.y != b.y) {
    const auto [lo, hi] = clip(a.y, b.y, 0, h);
    const double slope = double(b.x - a.x) / double(b.y - a.y);
    for (std::int64_t y = lo; y < hi; ++y) {
      set(mask, a.x + rounded(double(y - a.y) * slope), y);
    }
  }
  if (a.x != b.x) {
    const auto [lo, hi] = clip(a.x, b.x, 0, w);
    const double slope = double(b.y - a.y) / double(b.x - a.x);
    for (std::int64_t x = lo; x < hi; ++x) {
      set(mask, x, a.y + rounded(double(x - a.x) * slope));
    }
  }
}

}  // namespace

void Polygon::fill_at(Mask& mask, std::int64_t origin_x, std::int64_t origin_y) const {
  std::vector<IPoint> pts;
  pts.reserve(points.size());
  for (const Point& p : points) {
    const IPoint q{std::int64_t{saturating_cast<std::int32_t>(p.x)} - origin_x,
                   std::int64_t{saturating_cast<std::int32_t>(p.y)} - origin_y};
    if (pts.empty() || !(pts.back() == q)) pts.push_back(q);
  }
  if (pts.size() > 1 && pts.back() == pts.front()) pts.pop_back();
  if (pts.size() <= 2 || mask.empty()) return;

  // Scanline fill sampled at whole rows: an edge counts for the rows from its upper end up to,
  // not including, its lower end, and a row fills from the first whole pixel at or after each
  // entering crossing to the last at or before the leaving one.
  const std::size_t n = pts.size();
  std::int64_t ymin = pts[0].y, ymax = pts[0].y;
  for (const IPoint& p : pts) {
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  const auto [row_lo, row_hi] = clip(ymin, ymax, 0, mask.height());
  const std::int64_t w = mask.width();
  // A crossing keeps its offset from the edge's whole-pixel end apart, for the same reason as
  // in draw_segment.
  struct Crossing {
    double x;
    std::int64_t first, last;  // the whole pixels at or after it, and at or before it
  };
  std::vector<Crossing> xs;
  for (std::int64_t y = row_lo; y < row_hi; ++y) {
    xs.clear();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
      const IPoint& a = pts[j];
      const IPoint& b = pts[i];
      if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y)) {
        const double offset = double(y - a.y) * double(b.x - a.x) / double(b.y - a.y);
        xs.push_back({double(a.x) + offset,
                      a.x + saturating_cast<std::int64_t>(std::ceil(offset)),
                      a.x + saturating_cast<std::int64_t>(std::floor(offset))});
      }
    }
    std::sort(xs.begin(), xs.end(),
              [](const Crossing& l, const Crossing& r) { return l.x < r.x; });
    std::uint8_t* row = mask.row(std::uint32_t(y));
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      const std::int64_t from = std::max<std::int64_t>(xs[k].first, 0);
      const std::int64_t to = std::min<std::int64_t>(xs[k + 1].last, w - 1);
      for (std::int64_t x = from; x <= to; ++x)
        row[x] = 255;
    }
  }
  for (std::size_t i = 0, j = n - 1; i < n; j = i++)
    draw_segment(mask, pts[j], pts[i]);
}

}  // namespace tovana::page
