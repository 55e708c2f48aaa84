/*
 * Rasterizes scenes in software into premultiplied RGBA8 pixels. Each path is flattened under its
 * affine into closed polylines, then into line segments. Their signed-area coverage is accumulated
 * in a float grid over the segments' clamped bounding box, and each fill is blended source-over
 * through the coverage levels. Renderer::State keeps a stack of surfaces: the root borrows the
 * caller's pixels, push_layer allocates a zeroed surface the size of the clip's bounds, and
 * pop_layer composites it back through the clip's coverage and the layer's opacity. Glyph outlines
 * come from a GlyphOutlines provider through a bounded cache and can be widened for emboldening by
 * a stroke outline. render clears the target, tracks the drawn box and the still-clear blocks, and
 * returns the box of changed pixels.
 */
#include "rasterizer/vector_renderer.hpp"

#include "rasterizer/affine.hpp"
#include "rasterizer/blend.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tovana::rasterizer::vector {

namespace {

// Curves are split until each chord lies within this many pixels of the curve. Paths are flattened
// after the affine is applied, so the tolerance holds in device space.
constexpr double kTolerance = 0.25;  // flattening, in device pixels
// When the cache reaches this size it is emptied completely before the next insert, rather than
// evicting single entries.
constexpr std::size_t kMaxCachedOutlines = 1 << 16;

struct Segment {
  double x0, y0, x1, y1;
};
using Contour = std::vector<Point>;

using blend::div255;

// n = ceil(sqrt(factor × second difference ÷ tolerance)), kept within 1..1000, and NaN yields 1.
// For example, a quad with second difference 4 px gives sqrt(0.25 × 4 ÷ 0.25) = 2 pieces. A cubic
// with 12 px and factor 0.75 gives sqrt(36) = 6 pieces.
std::uint32_t subdivisions(double second_difference, double factor, double tolerance) {
  const double n = std::ceil(std::sqrt(factor * second_difference / tolerance));
  if (!(n >= 1)) return 1;
  return static_cast<std::uint32_t>(std::min(n, 1000.0));
}

// Contours of the path under m, curves flattened to within tolerance. Every contour is closed
// implicitly; contours of fewer than two points are dropped.
std::vector<Contour> flatten(const Path& path, const Affine& m, double tolerance) {
  // Any element that is not a move, line, quad or cubic is treated as a close: it ends the contour
  // and returns the pen to the contour's start. The next drawing element then starts a new contour
  // there.
  std::vector<Contour> out;
  Contour current;
  Point last{0, 0};
  Point start{0, 0};
  auto finish = [&] {
    if (current.size() >= 2) out.push_back(std::move(current));
    current.clear();
  };
  auto begin_if_needed = [&] {
    // A segment that follows a close, or that comes first in the path with no move, starts its
    // contour at the current pen point. With no preceding move that point is the origin.
    if (current.empty()) current.push_back(last);
  };
  for (const auto& element : path.elements()) {
    if (const auto* e = std::get_if<MoveTo>(&element)) {
      finish();
      last = start = apply(m, e->x, e->y);
      current.push_back(last);
    } else if (const auto* e = std::get_if<LineTo>(&element)) {
      begin_if_needed();
      last = apply(m, e->x, e->y);
      current.push_back(last);
    } else if (const auto* e = std::get_if<QuadTo>(&element)) {
      begin_if_needed();
      const Point p0 = last, p1 = apply(m, e->x1, e->y1), p2 = apply(m, e->x, e->y);
      // The length of the control polygon's second difference bounds how far the curve strays from
      // its chords. For a cubic, the larger of its two second differences is used.
      const double dd = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
      const std::uint32_t n = subdivisions(dd, 0.25, tolerance);
      for (std::uint32_t i = 1; i <= n; ++i) {
        const double t = double(i) / n, u = 1 - t;
        current.push_back({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                           u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
      }
      last = p2;
    } else if (const auto* e = std::get_if<CurveTo>(&element)) {
      begin_if_needed();
      const Point p0 = last, p1 = apply(m, e->x1, e->y1), p2 = apply(m, e->x2, e->y2),
                  p3 = apply(m, e->x, e->y);
      const double dd = std::max(std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y),
                                 std::hypot(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y));
      const std::uint32_t n = subdivisions(dd, 0.75, tolerance);
      for (std::uint32_t i = 1; i <= n; ++i) {
        const double t = double(i) / n, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        current.push_back(
            {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
      }
      last = p3;
    } else {
      finish();
      last = start;
    }
  }
  finish();
  return out;
}

// Each contour is closed by pairing its last point with its first. An edge with a non-finite
// endpoint is dropped alone. A two-point contour produces an edge out and back, whose areas
// cancel.
void add_contours(const std::vector<Contour>& contours, std::vector<Segment>& out) {
  for (const auto& c : contours) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      const Point& a = c[i];
      const Point& b = c[(i + 1) % c.size()];
      if (std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y)) {
        out.push_back({a.x, a.y, b.x, b.y});
      }
    }
  }
}

// Shoelace formula. It is positive when the contour turns from +x toward +y, in whatever space its
// points are in.
double signed_area(const Contour& c) {
  double sum = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Point& a = c[i];
    const Point& b = c[(i + 1) % c.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum / 2;
}

// Reverses any contour with negative area, so that every piece adds positive winding under the
// non-zero rule.
void push_oriented(Contour shape, std::vector<Contour>& out) {
  if (signed_area(shape) < 0) std::reverse(shape.begin(), shape.end());
  out.push_back(std::move(shape));
}

// The quads and joins of a stroke of half-width 1 with miter joins around each closed contour, each
// oriented with positive area, so that their non-zero union with a positively oriented fill is
// the widened outline.
std::vector<Contour> stroke_outline(const std::vector<Contour>& contours, double miter_limit) {
  // Points closer than 1e-9 to their predecessor, and copies of the first point at the end, are
  // removed first. This keeps every edge length nonzero for the normal's division. Contours left
  // with fewer than two points produce nothing.
  std::vector<Contour> out;
  for (const auto& raw : contours) {
    Contour c;
    for (const Point& p : raw) {
      if (c.empty() || std::hypot(p.x - c.back().x, p.y - c.back().y) > 1e-9) c.push_back(p);
    }
    while (c.size() > 1 && std::hypot(c.front().x - c.back().x, c.front().y - c.back().y) <= 1e-9) {
      c.pop_back();
    }
    const std::size_t n = c.size();
    if (n < 2) continue;
    auto normal = [&](std::size_t i) {
      const Point& a = c[i];
      const Point& b = c[(i + 1) % n];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      // The direction rotated a quarter turn and normalized. Each edge's quad spans one unit on
      // both sides of it.
      return Point{-(b.y - a.y) / len, (b.x - a.x) / len};
    };
    for (std::size_t i = 0; i < n; ++i) {
      const Point& a = c[i];
      const Point& b = c[(i + 1) % n];
      const Point nm = normal(i);
      push_oriented({{a.x + nm.x, a.y + nm.y},
                     {b.x + nm.x, b.y + nm.y},
                     {b.x - nm.x, b.y - nm.y},
                     {a.x - nm.x, a.y - nm.y}},
                    out);
      // The join at b, on the outer side of the turn.
      const Point n0 = nm, n1 = normal((i + 1) % n);
      // The cross product of consecutive normals gives the direction of the turn. Near zero, the
      // edges are collinear or fold straight back, and no join piece is added.
      const double cross = n0.x * n1.y - n0.y * n1.x;
      if (std::abs(cross) < 1e-12) continue;
      const double s = cross > 0 ? -1 : 1;
      const double dot = n0.x * n1.x + n0.y * n1.y;
      Contour wedge = {b, {b.x + s * n0.x, b.y + s * n0.y}};
      // sqrt(2 ÷ (1 + dot)) is the miter length for half-width 1. It is √2 at a right angle and
      // grows without bound as the edges fold back. Within the limit, the miter tip b + s(n0 + n1)
      // ÷ (1 + dot) is added; otherwise the wedge stays the triangle b, b + s·n0, b + s·n1, which
      // forms a bevel.
      if (dot > -1 + 1e-12 && std::sqrt(2 / (1 + dot)) <= miter_limit) {
        wedge.push_back({b.x + s * (n0.x + n1.x) / (1 + dot), b.y + s * (n0.y + n1.y) / (1 + dot)});
      }
      wedge.push_back({b.x + s * n1.x, b.y + s * n1.y});
      push_oriented(std::move(wedge), out);
    }
  }
  return out;
}

// A drawing target in the root's pixel coordinates. The root borrows the caller's buffer and
// leaves own empty, while a layer's pixels live in own and cover [x0, x0 + w) × [y0, y0 + h).
struct Surface {
  std::vector<std::uint8_t> own;
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::int64_t x0 = 0, y0 = 0, w = 0, h = 0;  // in target pixels
  // Of a group: its clip and opacity.
  std::vector<Segment> clip;
  float alpha = 1;
  // The part drawn so far, in target pixels.
  std::int64_t dx0 = 0, dy0 = 0, dx1 = 0, dy1 = 0;
  // Grows the drawn box to include the given one. While the box is still empty (dx0 ≥ dx1 or dy0 ≥
  // dy1), it is replaced outright.
  void mark(std::int64_t ax0, std::int64_t ay0, std::int64_t ax1, std::int64_t ay1) {
    if (dx0 >= dx1 || dy0 >= dy1) {
      dx0 = ax0, dy0 = ay0, dx1 = ax1, dy1 = ay1;
    } else {
      dx0 = std::min(dx0, ax0), dy0 = std::min(dy0, ay0);
      dx1 = std::max(dx1, ax1), dy1 = std::max(dy1, ay1);
    }
  }
};

struct Region {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Floors the minima and ceils the maxima, then clamps them to the surface's extent, with NaN going
// to the low end. For example, x from 2.3 to 7.6 on a surface spanning 0..10 gives [2, 8). No
// segments give an empty region.
Region bounds_of(const std::vector<Segment>& segments, const Surface& s) {
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const auto& g : segments) {
    min_x = std::min({min_x, g.x0, g.x1}), max_x = std::max({max_x, g.x0, g.x1});
    min_y = std::min({min_y, g.y0, g.y1}), max_y = std::max({max_y, g.y0, g.y1});
  }
  if (segments.empty()) return {};
  auto clampd = [](double v, std::int64_t lo, std::int64_t hi) {
    if (!(v > double(lo))) return lo;
    if (v >= double(hi)) return hi;
    return static_cast<std::int64_t>(v);
  };
  Region r;
  r.x0 = clampd(std::floor(min_x), s.x0, s.x0 + s.w);
  r.x1 = clampd(std::ceil(max_x), s.x0, s.x0 + s.w);
  r.y0 = clampd(std::floor(min_y), s.y0, s.y0 + s.h);
  r.y1 = clampd(std::ceil(max_y), s.y0, s.y0 + s.h);
  return r;
}

// Signed-area accumulation over a region: each line adds, to the cells it crosses, the area it
// covers to their right, so a running sum along a row gives each pixel's winding coverage.
class Accumulator {
 public:
  // Each row has two spare cells past the width, because line() can write up to index w + 1. The
  // buffer only grows and relies on every sweep leaving all touched cells zero, so reset never has
  // to clear it.
  void reset(std::int64_t w, std::int64_t h) {
    w_ = w, h_ = h, stride_ = w + 2;
    const auto size = static_cast<std::size_t>(stride_ * h);
    if (acc_.size() < size) acc_.resize(size, 0.0f);
  }

  // The split halves end exactly on the edge, so the strict comparisons do not split them at that
  // edge again. For example, with w = 10, the line (-2, 0)→(2, 4) becomes (0, 0)→(0, 2) after
  // clamping, plus (0, 2)→(2, 4). The clamped left part still adds full winding to every pixel of
  // rows 0..2.
  void add(double x0, double y0, double x1, double y1) {
    // Split at the left and right edges: beyond them only the winding matters, so the parts
    // outside become vertical lines on the edge.
    const double w = double(w_);
    for (double edge : {0.0, w}) {
      if ((x0 < edge && x1 > edge) || (x0 > edge && x1 < edge)) {
        const double t = (edge - x0) / (x1 - x0);
        const double ym = y0 + (y1 - y0) * t;
        add(x0, y0, edge, ym);
        add(edge, ym, x1, y1);
        return;
      }
    }
    line(std::clamp(x0, 0.0, w), y0, std::clamp(x1, 0.0, w), y1);
  }

  // Calls paint(x, y, coverage) for each pixel of the region with coverage above 0, and leaves
  // the accumulator zeroed.
  template <class Paint>
  void sweep(FillRule rule, Paint&& paint) {
    // Coverage is the running sum of cells from the row's left edge. The two spare cells are never
    // summed into pixels and are zeroed explicitly.
    for (std::int64_t y = 0; y < h_; ++y) {
      float* row = acc_.data() + y * stride_;
      float sum = 0;
      for (std::int64_t x = 0; x < w_; ++x) {
        const float cov = coverage(rule, row[x], sum);
        if (cov > kVisible) paint(x, y, cov);
      }
      row[w_] = row[w_ + 1] = 0;
    }
  }

  // The same sweep a row at a time: paint_row(y, levels) gets the row's coverages as levels of
  // 0 to 255, round(coverage × 255), and 0 wherever sweep would paint nothing.
  template <class PaintRow>
  void sweep_rows(FillRule rule, PaintRow&& paint_row) {
    levels_.resize(static_cast<std::size_t>(w_));
    for (std::int64_t y = 0; y < h_; ++y) {
      float* row = acc_.data() + y * stride_;
      float sum = 0;
      for (std::int64_t x = 0; x < w_; ++x) {
        const float cov = coverage(rule, row[x], sum);
        // Any coverage above kVisible rounds to a level of at least 1, so a pixel gets level 0
        // exactly where sweep would skip it.
        levels_[x] = cov > kVisible ? static_cast<std::uint16_t>(cov * 255 + 0.5f) : 0;
      }
      row[w_] = row[w_ + 1] = 0;
      paint_row(y, levels_.data());
    }
  }

 private:
  static constexpr float kVisible = 0.5f / 255.0f;  // rounds to a level above 0

  // Adds the cell to the running sum, clears it, and gives the pixel's coverage by the rule.
  static float coverage(FillRule rule, float& cell, float& sum) {
    sum += cell;
    cell = 0;
    float cov = std::abs(sum);
    if (rule == FillRule::EvenOdd) {
      cov = std::fmod(cov, 2.0f);
      if (cov > 1) cov = 2 - cov;
    } else if (cov > 1) {
      cov = 1;
    }
    return cov;
  }

  // Lines are processed top to bottom, with dir carrying the original direction as the winding
  // sign. Horizontal lines enclose no area and are skipped. The part above row 0 is cut off by
  // advancing x along the slope, and rows from h_ down are ignored. In every row the cell deltas
  // add up to d, so the running sum past the line equals the full winding.
  void line(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    float dir = 1;
    if (y0 > y1) {
      std::swap(x0, x1), std::swap(y0, y1);
      dir = -1;
    }
    const double dxdy = (x1 - x0) / (y1 - y0);
    double x = x0;
    if (y0 < 0) {
      x -= y0 * dxdy;
      y0 = 0;
    }
    const double end = std::min(double(h_), y1);
    if (y0 >= end) return;
    const double w = double(w_);
    for (auto y = static_cast<std::int64_t>(y0); double(y) < end; ++y) {
      float* row = acc_.data() + y * stride_;
      const double dy = std::min(double(y + 1), end) - std::max(double(y), y0);
      const double xnext = std::clamp(x + dxdy * dy, 0.0, w);
      const double d = dy * dir;
      const double xa = std::min(x, xnext), xb = std::max(x, xnext);
      const double xa_floor = std::floor(xa);
      const auto ia = static_cast<std::int64_t>(xa_floor);
      const double xb_ceil = std::ceil(xb);
      const auto ib = static_cast<std::int64_t>(xb_ceil);
      // The line stays within one cell's column. Cell ia gets the area to the right of the line's
      // mean x, and the rest goes to the next cell. For example, a vertical line at x = 0.5 across
      // a full row adds 0.5 to cells 0 and 1, giving pixel 0 coverage 0.5 and pixel 1 coverage 1.
      if (ib <= ia + 1) {
        const double xm = 0.5 * (x + xnext) - xa_floor;
        row[ia] += float(d - d * xm);
        row[ia + 1] += float(d * xm);
      } else {
        // s is height per unit of x, and the first and last cells get triangle areas. For example,
        // x from 0.5 to 1.5 across a full row gives a0 = am = 0.125, so the cells get 0.125, 0.75
        // and 0.125, and the pixel coverages are 0.125 and 0.875.
        const double s = 1.0 / (xb - xa);
        const double fa = xa - xa_floor;
        const double a0 = 0.5 * s * (1 - fa) * (1 - fa);
        const double fb = xb - xb_ceil + 1;
        const double am = 0.5 * s * fb * fb;
        row[ia] += float(d * a0);
        if (ib == ia + 2) {
          row[ia + 1] += float(d * (1 - a0 - am));
        } else {
          const double a1 = s * (1.5 - fa);
          row[ia + 1] += float(d * (a1 - a0));
          for (std::int64_t i = ia + 2; i < ib - 1; ++i)
            row[i] += float(d * s);
          // Chosen so that the deltas sum to d: a0 + (a1 − a0) + (ib − ia − 3)s + (1 − a2 − am) +
          // am = 1.
          const double a2 = a1 + double(ib - ia - 3) * s;
          row[ib - 1] += float(d * (1 - a2 - am));
        }
        row[ib] += float(d * am);
      }
      x = xnext;
    }
  }

  std::vector<float> acc_;
  std::vector<std::uint16_t> levels_;
  std::int64_t w_ = 0, h_ = 0, stride_ = 0;
};

// Non-finite channels count as 0, and every channel is clamped to 0..1 before it is multiplied by
// alpha and rounded. For example, {1, 1, 0, 0.5} gives 127.5, which rounds to (128, 128, 0, 128).
std::array<std::uint32_t, 4> premultiplied(Color c) {
  auto unit = [](float v) { return std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f); };
  const float a = unit(c.a);
  return {static_cast<std::uint32_t>(std::lround(unit(c.r) * a * 255)),
          static_cast<std::uint32_t>(std::lround(unit(c.g) * a * 255)),
          static_cast<std::uint32_t>(std::lround(unit(c.b) * a * 255)),
          static_cast<std::uint32_t>(std::lround(a * 255))};
}

// Source-over for a premultiplied source. The destination keeps (255 − a) ÷ 255 of itself, and the
// min caps the rounded sum at 255.
inline void over(std::uint8_t* d, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                 std::uint32_t a) {
  const std::uint32_t keep = 255 - a;
  d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, r + div255(d[0] * keep)));
  d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, g + div255(d[1] * keep)));
  d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, b + div255(d[2] * keep)));
  d[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, a + div255(d[3] * keep)));
}

// Includes the variation coordinates, so each instance of a variable font caches its own outlines.
struct OutlineKey {
  std::uint64_t font;
  std::uint32_t glyph;
  std::vector<std::int16_t> coords;
  friend bool operator<(const OutlineKey& a, const OutlineKey& b) {
    return std::tie(a.font, a.glyph, a.coords) < std::tie(b.font, b.glyph, b.coords);
  }
};

}  // namespace

struct Renderer::State {
  std::shared_ptr<GlyphOutlines> outlines;
  std::map<OutlineKey, std::shared_ptr<const GlyphOutline>> cache;
  Accumulator acc;
  std::vector<Segment> segments;
  std::vector<Surface> stack;
  // When set, each box drawn on the root is appended here for the caller of render.
  std::vector<PixelBox>* parts = nullptr;
  // Blocks of kClearBlock × kClearBlock pixels of the root surface that are still all
  // (0, 0, 0, 0), row after row of clear_columns flags: fills paint over those without reading
  // them. Empty when the root did not start transparent.
  static constexpr std::int64_t kClearBlock = 16;
  std::vector<std::uint8_t> clear_blocks;
  std::int64_t clear_columns = 0;

  Surface& top() { return stack.back(); }
  // Only the root surface reports parts and clears block flags. For example, a box x 10..40, y
  // 0..16 clears blocks 0..2 of block row 0.
  void drawn_on(Surface& s, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    s.mark(x0, y0, x1, y1);
    if (&s == &stack.front() && x0 < x1 && y0 < y1) {
      if (parts) {
        parts->push_back(
            {std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)});
      }
      if (!clear_blocks.empty()) {
        for (std::int64_t by = y0 / kClearBlock; by <= (y1 - 1) / kClearBlock; ++by) {
          std::fill_n(clear_blocks.begin() + by * clear_columns + x0 / kClearBlock,
                      (x1 - 1) / kClearBlock - x0 / kClearBlock + 1, 0);
        }
      }
    }
  }

  // Skips an empty region or zero alpha. Otherwise it accumulates the segments relative to the
  // region's origin and blends each row through its coverage levels. The whole region is marked as
  // drawn, including pixels with zero coverage.
  void fill_segments(FillRule rule, Color color) {
    Surface& s = top();
    const Region r = bounds_of(segments, s);
    if (r.empty()) return;
    const auto premul = premultiplied(color);
    const std::uint32_t cr = premul[0], cg = premul[1], cb = premul[2], ca = premul[3];
    if (ca == 0) return;
    acc.reset(r.x1 - r.x0, r.y1 - r.y0);
    const double ox = double(r.x0), oy = double(r.y0);
    for (const auto& g : segments)
      acc.add(g.x0 - ox, g.y0 - oy, g.x1 - ox, g.y1 - oy);
    std::uint8_t* base = s.data + (r.y0 - s.y0) * std::int64_t(s.stride) + (r.x0 - s.x0) * 4;
    const std::size_t stride = s.stride;
    // Full coverage of an opaque colour writes the colour itself, which is what the blend gives
    // (round(c × 255 ÷ 255) is c, and nothing is kept of the pixel).
    const auto width = static_cast<std::size_t>(r.x1 - r.x0);
    // Only a transparent root has block flags. They let the span writer skip reading destination
    // pixels in blocks still known to be clear.
    const bool root = &s == &stack.front() && !clear_blocks.empty();
    acc.sweep_rows(rule, [&](std::int64_t y, const std::uint16_t* levels) {
      const std::uint8_t* clear =
          root ? clear_blocks.data() + (r.y0 + y) / kClearBlock * clear_columns : nullptr;
      blend::over_coverage_span(base + y * std::int64_t(stride), levels, width, cr, cg, cb, ca,
                                clear, static_cast<std::size_t>(r.x0));
    });
    drawn_on(s, r.x0, r.y0, r.x1, r.y1);
  }

  // The clip is flattened under the item's own transform and bounded within the current top
  // surface, so a layer never extends past its parent. A clip that is empty or out of view gives a
  // zero-sized layer, and everything drawn into it is cut away.
  void push_layer(const Scene::Item& item) {
    segments.clear();
    add_contours(flatten(*item.path, item.transform, kTolerance), segments);
    const Region r = bounds_of(segments, top());
    Surface layer;
    layer.x0 = r.x0, layer.y0 = r.y0;
    layer.w = std::max<std::int64_t>(0, r.x1 - r.x0);
    layer.h = std::max<std::int64_t>(0, r.y1 - r.y0);
    layer.stride = static_cast<std::size_t>(layer.w) * 4;
    layer.own.assign(layer.stride * static_cast<std::size_t>(layer.h), 0);
    layer.data = layer.own.data();
    layer.clip = segments;
    layer.alpha = item.alpha;
    stack.push_back(std::move(layer));
  }

  // The root is never popped. A layer that is empty, fully transparent, or never drawn on is
  // discarded without blending. Otherwise the clip is rasterized by non-zero at the layer's size,
  // and each non-empty pixel is scaled by k = round(coverage × opacity × 255). For example,
  // opacity 0.5 gives k = 128: red over blue becomes (128, 0, 127, 255), and red over nothing
  // becomes (128, 0, 0, 128).
  void pop_layer() {
    if (stack.size() < 2) return;
    Surface layer = std::move(stack.back());
    stack.pop_back();
    Surface& parent = top();
    const float alpha = std::clamp(std::isfinite(layer.alpha) ? layer.alpha : 0.0f, 0.0f, 1.0f);
    if (layer.w == 0 || layer.h == 0 || alpha == 0 || layer.dx0 >= layer.dx1) return;
    acc.reset(layer.w, layer.h);
    const double ox = double(layer.x0), oy = double(layer.y0);
    for (const auto& g : layer.clip)
      acc.add(g.x0 - ox, g.y0 - oy, g.x1 - ox, g.y1 - oy);
    std::uint8_t* dst = parent.data + (layer.y0 - parent.y0) * std::int64_t(parent.stride) +
                        (layer.x0 - parent.x0) * 4;
    acc.sweep(FillRule::NonZero, [&](std::int64_t x, std::int64_t y, float cov) {
      const std::uint8_t* s = layer.data + y * std::int64_t(layer.stride) + x * 4;
      if ((s[0] | s[1] | s[2] | s[3]) == 0) return;
      const auto k = static_cast<std::uint32_t>(cov * alpha * 255 + 0.5f);
      over(dst + y * std::int64_t(parent.stride) + x * 4, div255(s[0] * k), div255(s[1] * k),
           div255(s[2] * k), div255(s[3] * k));
    });
    // The parent's drawn box grows by the layer's drawn box, intersected with the layer's own
    // extent.
    drawn_on(parent, std::max(layer.x0, layer.dx0), std::max(layer.y0, layer.dy0),
             std::min(layer.x0 + layer.w, layer.dx1), std::min(layer.y0 + layer.h, layer.dy1));
  }

  std::shared_ptr<const GlyphOutline> outline(const GlyphRun& run, std::uint32_t glyph) {
    OutlineKey key{run.font.id, glyph, run.normalized_coords};
    // Misses are cached too, including a null result, so a glyph the font lacks is requested only
    // once.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto found = outlines->outline(run.font, run.normalized_coords, glyph);
    if (cache.size() >= kMaxCachedOutlines) cache.clear();
    cache.emplace(std::move(key), found);
    return found;
  }

  // Nothing is drawn without an outline provider, or with a font size that is not a positive
  // finite number. Glyphs with no outline or with non-positive units per em are skipped one by
  // one.
  void draw_glyphs(const GlyphRun& run, const Affine& outer) {
    if (!outlines || !(run.font_size > 0) || !std::isfinite(run.font_size)) return;
    const Affine run_transform = compose(outer, run.transform);
    const bool bold = run.embolden && (run.embolden->x > 0 || run.embolden->y > 0);
    for (const Glyph& g : run.glyphs) {
      auto shape = outline(run, g.id);
      if (!shape || !(shape->units_per_em > 0)) continue;
      // The em square is scaled to the font size and flipped, because outlines are y-up. For
      // example, at 1000 units per em and size 40, the outline's x 100..600 maps to 4..24. The
      // outline's y 0..700 maps to 0..−28, so at origin (10, 50) the ink covers 14..34 by 22..50.
      const double scale = run.font_size / shape->units_per_em;
      Affine place = compose(run_transform, translation(g.x, g.y));
      if (run.glyph_transform) place = compose(place, *run.glyph_transform);
      segments.clear();
      if (!bold) {
        add_contours(flatten(shape->path, compose(place, scaling(scale, -scale)), kTolerance),
                     segments);
        fill_segments(FillRule::NonZero, run.color);
        continue;
      }
      const Embolden& e = *run.embolden;
      // Emboldening works in the scaled, y-flipped glyph space before placement. Because the flip
      // reverses orientation, all contours are reversed if their total area is negative, so outer
      // contours end up positive to match the stroke pieces.
      std::vector<Contour> contours =
          flatten(shape->path, scaling(scale, -scale), std::max(e.tolerance, 1e-3));
      double area = 0;
      for (const auto& c : contours)
        area += signed_area(c);
      if (area < 0) {
        for (auto& c : contours)
          std::reverse(c.begin(), c.end());
      }
      // A stroke of half-width 1 in a space scaled by the amounts is one of x by y outside it.
      const double ex = std::max(e.x, 1e-3), ey = std::max(e.y, 1e-3);
      std::vector<Contour> unit = contours;
      for (auto& c : unit) {
        for (auto& p : c)
          p = {p.x / ex, p.y / ey};
      }
      std::vector<Contour> widening = stroke_outline(unit, e.miter_limit);
      for (auto& c : widening) {
        for (auto& p : c)
          p = {p.x * ex, p.y * ey};
      }
      // The original contours and the widening pieces are filled together by non-zero, so their
      // positive windings merge into one filled shape.
      contours.insert(contours.end(), widening.begin(), widening.end());
      for (auto& c : contours) {
        for (auto& p : c)
          p = apply(place, p.x, p.y);
      }
      add_contours(contours, segments);
      fill_segments(FillRule::NonZero, run.color);
    }
  }
};

// The provider may be null, in which case glyph items draw nothing.
Renderer::Renderer(std::shared_ptr<GlyphOutlines> outlines) : state_(std::make_unique<State>()) {
  state_->outlines = std::move(outlines);
}
Renderer::~Renderer() = default;
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

PixelBox Renderer::render(const Scene& scene, std::span<std::uint8_t> pixels, std::uint32_t width,
                          std::uint32_t height, Color base, const std::vector<PixelBox>* dirty,
                          std::vector<PixelBox>* parts) {
  State& st = *state_;
  // A buffer too small for width × height pixels is left untouched, and an empty box is returned.
  if (pixels.size() < std::size_t{width} * height * 4) return {};
  const auto premul = premultiplied(base);
  const std::array<std::uint8_t, 4> fill = {std::uint8_t(premul[0]), std::uint8_t(premul[1]),
                                            std::uint8_t(premul[2]), std::uint8_t(premul[3])};
  const bool transparent = (fill[0] | fill[1] | fill[2] | fill[3]) == 0;
  const auto clear = [&](PixelBox b) {
    b.x = std::min(b.x, width), b.y = std::min(b.y, height);
    // b.x and b.y are clamped first, so width − b.x cannot wrap around.
    b.width = std::min(b.width, width - b.x), b.height = std::min(b.height, height - b.y);
    for (std::uint32_t y = b.y; y < b.y + b.height; ++y) {
      std::uint8_t* row = pixels.data() + (std::size_t{y} * width + b.x) * 4;
      if (transparent) {
        std::memset(row, 0, std::size_t{b.width} * 4);
      } else {
        for (std::uint32_t x = 0; x < b.width; ++x)
          std::memcpy(row + x * 4, fill.data(), 4);
      }
    }
  };
  // With a transparent base and a dirty list, only the listed boxes are cleared, because the
  // caller vouches for the rest already being clear. Any other base fills the whole buffer.
  if (transparent && dirty) {
    for (const PixelBox& b : *dirty)
      clear(b);
  } else {
    clear({0, 0, width, height});
  }
  st.parts = parts;
  if (parts) {
    parts->clear();
    // An opaque or coloured base rewrites every pixel, so the whole frame counts as one changed
    // part.
    if (!transparent) parts->push_back({0, 0, width, height});
  }

  // A transparent root starts all clear, what the caller promised of it and what was cleared.
  if (transparent) {
    // One flag per 16×16 block, with partial blocks rounded up. For example, 600×400 gives 38
    // columns by 25 rows, all set to clear.
    st.clear_columns = (std::int64_t{width} + State::kClearBlock - 1) / State::kClearBlock;
    st.clear_blocks.assign(static_cast<std::size_t>(
                               st.clear_columns * ((std::int64_t{height} + State::kClearBlock - 1) /
                                                   State::kClearBlock)),
                           1);
  } else {
    st.clear_blocks.clear();
  }
  st.stack.clear();
  Surface root;
  root.data = pixels.data();
  root.stride = std::size_t{width} * 4;
  root.w = width, root.h = height;
  st.stack.push_back(std::move(root));
  for (const auto& item : scene.items()) {
    switch (item.kind) {
      case Scene::Kind::Fill:
        st.segments.clear();
        add_contours(flatten(*item.path, item.transform, kTolerance), st.segments);
        st.fill_segments(item.rule, item.color);
        break;
      case Scene::Kind::PushLayer:
        st.push_layer(item);
        break;
      case Scene::Kind::PopLayer:
        st.pop_layer();
        break;
      case Scene::Kind::Glyphs:
        st.draw_glyphs(*item.glyphs, item.transform);
        break;
    }
  }
  // Layers left open by the scene are composited in order from innermost outward.
  while (st.stack.size() > 1)
    st.pop_layer();
  const Surface& done = st.stack.front();
  PixelBox box;
  // A transparent base returns the root's drawn box, or an empty box if nothing was drawn. The
  // stack is then cleared, so no pointer into the caller's pixels remains.
  if (!transparent) return {0, 0, width, height};
  if (done.dx0 < done.dx1 && done.dy0 < done.dy1) {
    box = {std::uint32_t(done.dx0), std::uint32_t(done.dy0), std::uint32_t(done.dx1 - done.dx0),
           std::uint32_t(done.dy1 - done.dy0)};
  }
  st.stack.clear();
  return box;
}

// Applies the same scale-and-flip as draw_glyphs, but keeps the curves as path elements instead of
// flattening them.
Path scaled_glyph_outline(const GlyphOutline& outline, float font_size) {
  const double s = font_size / outline.units_per_em;
  Path out;
  for (const auto& e : outline.path.elements()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, MoveTo>) out.move_to(v.x * s, -v.y * s);
          if constexpr (std::is_same_v<T, LineTo>) out.line_to(v.x * s, -v.y * s);
          if constexpr (std::is_same_v<T, QuadTo>)
            out.quad_to(v.x1 * s, -v.y1 * s, v.x * s, -v.y * s);
          if constexpr (std::is_same_v<T, CurveTo>) {
            out.cubic_to(v.x1 * s, -v.y1 * s, v.x2 * s, -v.y2 * s, v.x * s, -v.y * s);
          }
          if constexpr (std::is_same_v<T, ClosePath>) out.close();
        },
        e);
  }
  return out;
}

}  // namespace tovana::rasterizer::vector
