/*
 * Computes a balloon's frame from its outline points, maps the outline into that frame, and
 * divides the local outline into one cell per text anchor. geometry_frame builds a rotated frame
 * when an angle is given and recognises a four-point rectangle. Otherwise it falls back to the
 * axis-aligned bounds. contour and flow_cells both use frame_rotation with to_local, so the
 * outline and the anchors share coordinates. flow_cells first tries decompose_lobes, which splits
 * the outline recursively along chords between reflex vertices until each piece holds one anchor.
 * When that fails, it clips Voronoi-style cells of clustered anchors to the outline, and anchors
 * in one cluster share their cell as equal strips.
 */
#include "renderer/text/bubble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::renderer::bubble {
namespace {

// The machine epsilons of float and double, used as thresholds for near-zero lengths, areas and
// differences.
constexpr float kEps32 = 1.1920929e-7f;
constexpr double kEps64 = 2.220446049250313e-16;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

bool finite(double v) {
  return std::isfinite(v);
}
// Tests the value after rounding to float, so a width that rounds to zero in float is not
// positive.
bool positive(double v) {
  return static_cast<float>(v) > 0.0f;
}

Point sub(Point a, Point b) {
  return {a.x - b.x, a.y - b.y};
}
float dot(Point a, Point b) {
  return a.x * b.x + a.y * b.y;
}
float cross(Point a, Point b) {
  return a.x * b.y - a.y * b.x;
}
float len2(Point a) {
  return dot(a, a);
}
// The orientation of c against the line a→b.
float orient(Point a, Point b, Point c) {
  return cross(sub(b, a), sub(c, a));
}

// NaN stays NaN, as it must for the finiteness checks that follow.
float clamp_keep_nan(float v, float lo, float hi) {
  if (std::isnan(v)) return v;
  return std::min(std::max(v, lo), hi);
}

// One non-finite point rejects the whole set, and so does a zero width or height, as for a single
// point or points on one horizontal line.
std::optional<Frame> axis_aligned(std::span<const scene::Point> points) {
  if (points.empty()) return std::nullopt;
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const auto& p : points) {
    if (!finite(p.x) || !finite(p.y)) return std::nullopt;
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  Frame f{static_cast<float>(min_x), static_cast<float>(min_y), static_cast<float>(max_x - min_x),
          static_cast<float>(max_y - min_y), 0.0f};
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) ||
      !std::isfinite(f.height) || !(f.width > 0) || !(f.height > 0)) {
    return std::nullopt;
  }
  return f;
}

double distance(const scene::Point& a, const scene::Point& b) {
  return std::hypot(b.x - a.x, b.y - a.y);
}

// Signed area, positive for counter-clockwise order with y up: (0,0),(1,0),(1,1),(0,1) gives
// 0+1+1+0 halved, which is 1.
float shoelace(std::span<const Point> pts) {
  float area = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Point a = pts[i];
    const Point b = pts[(i + 1) % pts.size()];
    area += a.x * b.y - b.x * a.y;
  }
  return area * 0.5f;
}

// Projects p onto ab and clamps to the ends: p=(1,1), a=(0,0), b=(2,0) gives t=0.5, q=(1,0) and
// distance 1. A near-zero segment is measured as the distance to a.
float segment_distance(Point p, Point a, Point b) {
  const Point ab = sub(b, a);
  const float l2 = len2(ab);
  if (l2 < kEps32) return std::sqrt(len2(sub(p, a)));
  const float t = std::clamp(dot(sub(p, a), ab) / l2, 0.0f, 1.0f);
  const Point q{a.x + ab.x * t, a.y + ab.y * t};
  return std::sqrt(len2(sub(p, q)));
}

// Monotone chain: points sorted by x then y and deduplicated, the lower hull built left to right
// and the upper hull right to left. Collinear points are dropped because only strictly positive
// turns are kept. Fewer than three distinct points come back as they are.
std::vector<Point> convex_hull(std::vector<Point> pts) {
  std::sort(pts.begin(), pts.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() < 3) return pts;
  std::vector<Point> hull;
  const auto build = [&](auto first, auto last) {
    const std::size_t base = hull.size();
    for (auto it = first; it != last; ++it) {
      while (hull.size() >= base + 2 &&
             !(orient(hull[hull.size() - 2], hull[hull.size() - 1], *it) > 0)) {
        hull.pop_back();
      }
      hull.push_back(*it);
    }
    // Without this pop, each half's end point would be listed twice.
    hull.pop_back();  // the last point starts the other half
  };
  build(pts.begin(), pts.end());
  build(pts.rbegin(), pts.rend());
  return hull;
}

// Unsigned distance from q to the nearest hull edge, so points inside also get their distance to
// the boundary; fewer than two hull points give 0. Edges shorter than sqrt(EPS32) are measured as
// their first point.
float hull_distance(Point q, const std::vector<Point>& hull) {
  if (hull.size() < 2) return 0;
  float best = std::numeric_limits<float>::infinity();
  const float min_edge = std::sqrt(kEps32);
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const Point a = hull[i];
    const Point b = hull[(i + 1) % hull.size()];
    const float d = std::sqrt(len2(sub(b, a))) < min_edge ? std::sqrt(len2(sub(q, a)))
                                                          : segment_distance(q, a, b);
    best = std::min(best, d);
  }
  return best;
}

bool in_grown_box(Point p, Point a, Point b, float eps) {
  return p.x >= std::min(a.x, b.x) - eps && p.x <= std::max(a.x, b.x) + eps &&
         p.y >= std::min(a.y, b.y) - eps && p.y <= std::max(a.y, b.y) + eps;
}

// The orientation value is twice the triangle's area, so p is on the segment when that area is
// within eps and p lies in the box grown by eps.
bool on_segment(Point p, Point a, Point b, float eps) {
  return std::abs(orient(a, b, p)) <= eps && in_grown_box(p, a, b, eps);
}

// A proper crossing needs each segment's ends strictly on opposite sides of the other. Failing
// that, a touch or collinear overlap counts when an endpoint lies nearly on the other line and
// inside its grown box.
bool segments_meet(Point a, Point b, Point c, Point d, float eps) {
  const float o1 = orient(a, b, c), o2 = orient(a, b, d);
  const float o3 = orient(c, d, a), o4 = orient(c, d, b);
  const auto opposite = [eps](float u, float v) {
    return (u > eps && v < -eps) || (u < -eps && v > eps);
  };
  if (opposite(o1, o2) && opposite(o3, o4)) return true;
  return (std::abs(o1) <= eps && in_grown_box(c, a, b, eps)) ||
         (std::abs(o2) <= eps && in_grown_box(d, a, b, eps)) ||
         (std::abs(o3) <= eps && in_grown_box(a, c, d, eps)) ||
         (std::abs(o4) <= eps && in_grown_box(b, c, d, eps));
}

// Even-odd ray casting; a point on the boundary counts as inside.
bool inside(Point p, std::span<const Point> poly, float eps) {
  bool in = false;
  // j trails i, so every edge is visited, including the closing edge from the last vertex to the
  // first.
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[j], b = poly[i];
    if (on_segment(p, a, b, eps)) return true;
    // Only edges straddling the horizontal through p are tested, which also keeps b.y - a.y
    // nonzero in the division.
    if ((a.y > p.y) != (b.y > p.y)) {
      const float x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (p.x < x) in = !in;
    }
  }
  return in;
}

// Keeps the vertices with f(p) <= EPS32, adding the crossing points of the edges that leave or
// enter that side.
template <class F>
Polygon clip(const Polygon& poly, F&& f) {
  Polygon out;
  if (poly.empty()) return out;
  Point prev = poly.back();
  float fprev = f(prev);
  for (const Point cur : poly) {
    const float fcur = f(cur);
    const bool keep_prev = fprev <= kEps32, keep_cur = fcur <= kEps32;
    // Differences within EPS32 add no crossing point, so the division never runs on a near-zero
    // denominator.
    if (keep_prev != keep_cur && std::abs(fprev - fcur) > kEps32) {
      // The zero of f along the edge: fprev 2 and fcur -2 give t 0.5, the midpoint.
      const float t = fprev / (fprev - fcur);
      out.push_back({prev.x + (cur.x - prev.x) * t, prev.y + (cur.y - prev.y) * t});
    }
    if (keep_cur) out.push_back(cur);
    prev = cur;
    fprev = fcur;
  }
  return out;
}

// Rotates p about the frame's centre by the angle whose sine and cosine are given, then shifts it
// so the frame's top-left corner becomes the origin.
Point to_local(Point p, const Frame& frame, float s, float c) {
  const float cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  const float dx = p.x - cx, dy = p.y - cy;
  return {cx + dx * c - dy * s - frame.x, cy + dy * c + dx * s - frame.y};
}

void frame_rotation(const Frame& frame, float& s, float& c) {
  // The negated angle in radians undoes the frame's rotation.
  const float a = frame.angle * -0.017453292f;
  s = std::sin(a);
  c = std::cos(a);
}

// index is a polygon vertex; depth is the sine of the concave turn times that vertex's distance
// from the hull, so deep notches rank higher.
struct Reflex {
  std::size_t index;
  float depth;
};

// Cuts the polygon at vertex 0 and at the vertex farthest from it, with ties going to the later
// index. Each half is simplified with scale as tolerance and the halves are joined; fewer than
// three vertices left gives every index instead.
std::vector<std::size_t> lobe_chain(const Polygon& poly, float scale) {
  const std::size_t n = poly.size();
  std::vector<std::size_t> full(n);
  for (std::size_t i = 0; i < n; ++i)
    full[i] = i;
  if (n < 2) return full;
  std::size_t far = 1;
  float best = -1;
  for (std::size_t i = 1; i < n; ++i) {
    const float d = len2(sub(poly[i], poly[0]));
    if (d >= best) {
      best = d;
      far = i;
    }
  }
  std::vector<std::size_t> first, second;
  for (std::size_t i = 0; i <= far; ++i)
    first.push_back(i);
  for (std::size_t i = far; i < n; ++i)
    second.push_back(i);
  second.push_back(0);
  auto chain = simplify_chain_indices(poly, first, scale);
  const auto rest = simplify_chain_indices(poly, second, scale);
  // The second half starts at far and ends at 0, both already in chain, so its two ends are
  // skipped.
  if (rest.size() > 2) chain.insert(chain.end(), rest.begin() + 1, rest.end() - 1);
  if (chain.size() < 3) return full;
  return chain;
}

}  // namespace

std::optional<Rect> geometry_bounds(std::span<const scene::Point> points) {
  auto f = axis_aligned(points);
  if (!f) return std::nullopt;
  return Rect{f->x, f->y, f->width, f->height};
}

std::optional<Frame> geometry_frame(std::span<const scene::Point> points,
                                    std::optional<double> angle_degrees) {
  // Points are rotated by minus the angle into the frame's axes and bounded there, and the box's
  // centre is rotated back. With 90 degrees and points (0,0),(0,2),(1,0),(1,2), this gives width
  // 2, height 1, centre (0.5,1) and top-left (-0.5,0.5).
  if (angle_degrees) {
    if (!finite(*angle_degrees) || points.empty()) return std::nullopt;
    const double theta = *angle_degrees * kDegToRad;
    const double c = std::cos(theta), s = std::sin(theta);
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const auto& p : points) {
      if (!finite(p.x) || !finite(p.y)) return std::nullopt;
      const double rx = p.x * c + p.y * s, ry = p.y * c - p.x * s;
      min_x = std::min(min_x, rx);
      min_y = std::min(min_y, ry);
      max_x = std::max(max_x, rx);
      max_y = std::max(max_y, ry);
    }
    const double width = max_x - min_x, height = max_y - min_y;
    const double mx = (min_x + max_x) / 2, my = (min_y + max_y) / 2;
    const double cx = mx * c - my * s, cy = mx * s + my * c;
    Frame f{static_cast<float>(cx - width / 2), static_cast<float>(cy - height / 2),
            static_cast<float>(width), static_cast<float>(height),
            static_cast<float>(*angle_degrees)};
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) ||
        !std::isfinite(f.height) || !positive(width) || !positive(height)) {
      return std::nullopt;
    }
    return f;
  }

  // Four points make a rectangle when opposite sides match, the diagonals share a midpoint and the
  // first corner is square, all within 1e-6 of the longer side (at least 1e-6). For
  // (0,0),(2,0),(2,1),(0,1) this gives frame (0,0,2,1) with angle 0, the angle taken from p0
  // towards p1.
  if (points.size() == 4) {
    const auto& p0 = points[0];
    const auto& p1 = points[1];
    const auto& p2 = points[2];
    const auto& p3 = points[3];
    const double a = distance(p0, p1), b = distance(p1, p2);
    if (!finite(a) || !finite(b) || !(a > kEps64) || !(b > kEps64)) return std::nullopt;
    const double tol = std::max({a, b, 1.0}) * 1e-6;
    const double dot = (p1.x - p0.x) * (p2.x - p1.x) + (p1.y - p0.y) * (p2.y - p1.y);
    const bool rectangle =
        std::abs(distance(p2, p3) - a) <= tol && std::abs(distance(p3, p0) - b) <= tol &&
        std::abs((p0.x + p2.x) - (p1.x + p3.x)) <= tol &&
        std::abs((p0.y + p2.y) - (p1.y + p3.y)) <= tol && std::abs(dot) <= a * b * 1e-6;
    if (rectangle) {
      const double cx = (p0.x + p1.x + p2.x + p3.x) / 4, cy = (p0.y + p1.y + p2.y + p3.y) / 4;
      return Frame{static_cast<float>(cx - a / 2), static_cast<float>(cy - b / 2),
                   static_cast<float>(a), static_cast<float>(b),
                   static_cast<float>(std::atan2(p1.y - p0.y, p1.x - p0.x) * kRadToDeg)};
    }
  }
  return axis_aligned(points);
}

Polygon contour(std::span<const scene::Point> points, const Frame& frame) {
  Polygon out;
  // An outline over kMaxOutlinePoints yields an empty polygon.
  if (points.size() > kMaxOutlinePoints) return out;
  float s = 0, c = 0;
  frame_rotation(frame, s, c);
  out.reserve(points.size());
  for (const auto& p : points) {
    out.push_back(to_local({static_cast<float>(p.x), static_cast<float>(p.y)}, frame, s, c));
  }
  return out;
}

// Ramer–Douglas–Peucker on a chain of indices: the ends are always kept, and the interior point
// farthest from the end-to-end segment splits the chain when it lies beyond tolerance. The two
// halves are joined, keeping their shared index once; chains of at most two come back as they are.
std::vector<std::size_t> simplify_chain_indices(std::span<const Point> points,
                                                std::span<const std::size_t> chain,
                                                float tolerance) {
  if (chain.size() <= 2) return {chain.begin(), chain.end()};
  const Point a = points[chain.front()];
  const Point b = points[chain.back()];
  const bool degenerate = len2(sub(b, a)) <= kEps32;
  std::size_t worst = 1;
  float worst_d = -1;
  for (std::size_t k = 1; k + 1 < chain.size(); ++k) {
    const Point p = points[chain[k]];
    const float d = degenerate ? std::sqrt(len2(sub(p, a))) : segment_distance(p, a, b);
    // A NaN distance is the greatest of all.
    if (std::isnan(d) ? !std::isnan(worst_d) : d > worst_d) {
      worst_d = d;
      worst = k;
    }
  }
  // Written as a negation so that a NaN distance also forces a split.
  if (!(worst_d <= tolerance)) {
    auto left = simplify_chain_indices(points, chain.subspan(0, worst + 1), tolerance);
    const auto right = simplify_chain_indices(points, chain.subspan(worst), tolerance);
    left.insert(left.end(), right.begin() + 1, right.end());
    return left;
  }
  return {chain.front(), chain.back()};
}

std::optional<std::vector<Lobe>> decompose_lobes(Polygon polygon, std::vector<LobeSeed> seeds,
                                                 float scale) {
  // A single seed takes the whole polygon; any other count must be split, and only vertices kept
  // in the simplified chain can become reflex.
  if (seeds.size() == 1) return std::vector<Lobe>{Lobe{seeds[0].anchor, std::move(polygon)}};
  const std::size_t n = polygon.size();
  const auto chain = lobe_chain(polygon, scale);
  if (chain.size() < 4) return std::nullopt;

  std::vector<Point> chain_points;
  for (auto i : chain)
    chain_points.push_back(polygon[i]);
  // Multiplying by the winding sign makes concave turns negative for either orientation.
  const float sign = shoelace(chain_points) < 0 ? -1.0f : 1.0f;
  const auto hull = convex_hull(chain_points);

  std::vector<Reflex> reflex;
  const float s2 = scale * scale;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const Point p = chain_points[(k + chain.size() - 1) % chain.size()];
    const Point q = chain_points[k];
    const Point r = chain_points[(k + 1) % chain.size()];
    const float cr = sign * ((r.y - q.y) * (q.x - p.x) - (q.y - p.y) * (r.x - q.x));
    // Only turns more concave than 0.05 times scale squared count, so small wiggles are ignored.
    if (!(cr < -0.05f * s2)) continue;
    // The product of the two edge lengths turns -cr/l into the sine of the turn angle.
    const float l = std::sqrt(len2(sub(q, p)) * len2(sub(r, q)));
    if (l <= kEps32) continue;
    reflex.push_back({chain[k], (-cr / l) * hull_distance(q, hull)});
  }

  const float eps = std::max(0.001f * s2, kEps32);
  std::vector<LobeSplit> candidates;
  for (std::size_t u = 0; u < reflex.size(); ++u) {
    for (std::size_t v = u + 1; v < reflex.size(); ++v) {
      const std::size_t i = reflex[u].index, j = reflex[v].index;
      // The same or adjacent vertices would give a chord that is an edge, not a cut.
      if (i == j || (i + 1) % n == j || (j + 1) % n == i) continue;
      const Point a = polygon[i], b = polygon[j];
      bool blocked = false;
      // The chord may touch only the edges that end at its own two vertices.
      for (std::size_t e = 0; e < n && !blocked; ++e) {
        const std::size_t f = (e + 1) % n;
        if (e == i || e == j || f == i || f == j) continue;
        blocked = segments_meet(a, b, polygon[e], polygon[f], eps);
      }
      if (blocked) continue;
      bool chord_inside = true;
      // Three sample points along the chord must lie inside the polygon, which rejects chords that
      // run outside through a concave region.
      for (float t : {0.2f, 0.5f, 0.8f}) {
        chord_inside =
            chord_inside && inside({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}, polygon, eps);
      }
      if (!chord_inside) continue;

      // The two pieces are the vertex runs lo..hi and hi..end then 0..lo, both holding the chord's
      // ends.
      const std::size_t lo = std::min(i, j), hi = std::max(i, j);
      LobeSplit split;
      split.first.assign(polygon.begin() + static_cast<std::ptrdiff_t>(lo),
                         polygon.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
      split.second.assign(polygon.begin() + static_cast<std::ptrdiff_t>(hi), polygon.end());
      split.second.insert(split.second.end(), polygon.begin(),
                          polygon.begin() + static_cast<std::ptrdiff_t>(lo) + 1);
      // Each side needs at least three vertices and an area above scale squared.
      if (split.first.size() <= 2 || split.second.size() <= 2 ||
          !(std::abs(shoelace(split.first)) > s2) || !(std::abs(shoelace(split.second)) > s2)) {
        continue;
      }
      bool seeds_ok = true;
      for (const auto& seed : seeds) {
        const bool in_first = inside(seed.point, split.first, eps);
        const bool in_second = inside(seed.point, split.second, eps);
        // A seed inside both pieces, such as one on the chord, or inside neither rejects the
        // split.
        if (in_first == in_second) {
          seeds_ok = false;
          break;
        }
        (in_first ? split.first_seeds : split.second_seeds).push_back(seed);
      }
      if (!seeds_ok || split.first_seeds.empty() || split.second_seeds.empty()) continue;
      split.chord_length_squared = len2(sub(b, a));
      if (!(split.chord_length_squared > kEps32)) continue;
      // Favours deep notches joined by short chords.
      split.score =
          std::min(reflex[u].depth, reflex[v].depth) / std::sqrt(split.chord_length_squared);
      candidates.push_back(std::move(split));
    }
  }

  // Highest score first, then shorter chord; the stable sort keeps enumeration order for full
  // ties.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LobeSplit& x, const LobeSplit& y) {
                     if (x.score != y.score) return x.score > y.score;
                     return x.chord_length_squared < y.chord_length_squared;
                   });
  // The first candidate whose two sides both decompose wins, and its lobes list the first side
  // before the second.
  for (auto& split : candidates) {
    auto first = decompose_lobes(split.first, split.first_seeds, scale);
    if (!first) continue;
    auto second = decompose_lobes(split.second, split.second_seeds, scale);
    if (!second) continue;
    first->insert(first->end(), std::make_move_iterator(second->begin()),
                  std::make_move_iterator(second->end()));
    return first;
  }
  return std::nullopt;
}

std::vector<Polygon> flow_cells(const Frame& frame, const Polygon& outline,
                                std::span<const Point> anchors) {
  std::vector<Polygon> cells;
  if (anchors.empty()) return cells;
  float s = 0, c = 0;
  frame_rotation(frame, s, c);
  std::vector<Point> local;
  bool anchors_finite = true;
  // Anchors are moved into local coordinates and clamped into the frame; NaN survives the clamp,
  // so the finiteness check still catches it.
  for (const Point& a : anchors) {
    Point p = to_local(a, frame, s, c);
    p.x = clamp_keep_nan(p.x, 0, frame.width);
    p.y = clamp_keep_nan(p.y, 0, frame.height);
    anchors_finite = anchors_finite && std::isfinite(p.x) && std::isfinite(p.y);
    local.push_back(p);
  }

  const bool outline_finite = std::all_of(outline.begin(), outline.end(), [](Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
  });
  if (outline.size() >= 4 && outline.size() <= kMaxOutlinePoints && outline_finite &&
      anchors_finite) {
    float min_x = outline[0].x, max_x = min_x, min_y = outline[0].y, max_y = min_y;
    for (const Point p : outline) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
    // A 200 by 80 outline gives scale 0.6, which sets the simplification tolerance and the area
    // and concavity thresholds in decompose_lobes.
    const float scale = std::max(std::min(max_x - min_x, max_y - min_y), 1.0f) * 0.0075f;
    std::vector<LobeSeed> seeds;
    for (std::size_t i = 0; i < local.size(); ++i)
      seeds.push_back({i, local[i]});
    auto lobes = decompose_lobes(outline, std::move(seeds), scale);
    // The lobes count must equal the anchors count; sorting by anchor index makes cells[i] the
    // lobe of anchor i.
    if (lobes && lobes->size() == anchors.size()) {
      std::sort(lobes->begin(), lobes->end(),
                [](const Lobe& a, const Lobe& b) { return a.anchor < b.anchor; });
      for (auto& lobe : *lobes)
        cells.push_back(std::move(lobe.polygon));
      return cells;
    }
  }

  struct Cluster {
    Point centre;
    std::vector<std::size_t> members;
  };
  // Anchors within r of an existing centre join the first such cluster; r is 0.25% of the frame's
  // shorter side, at least 0.0025.
  const float r = std::max(std::min(frame.width, frame.height), 1.0f) * 0.0025f;
  std::vector<Cluster> clusters;
  for (std::size_t i = 0; i < local.size(); ++i) {
    const Point p = local[i];
    auto it = std::find_if(clusters.begin(), clusters.end(),
                           [&](const Cluster& cl) { return len2(sub(p, cl.centre)) <= r * r; });
    if (it == clusters.end()) {
      clusters.push_back({p, {i}});
      continue;
    }
    const auto n = static_cast<float>(it->members.size());
    // Running mean: a centre (0,0) with one member and a new point (2,0) become (1,0).
    it->centre = {(p.x + it->centre.x * n) / (n + 1), (p.y + it->centre.y * n) / (n + 1)};
    it->members.push_back(i);
  }

  cells.assign(anchors.size(), Polygon{});
  // Without a usable outline, the frame's own rectangle is divided.
  const Polygon base =
      outline.size() >= 3
          ? outline
          : Polygon{{0, 0}, {frame.width, 0}, {frame.width, frame.height}, {0, frame.height}};
  for (std::size_t ci = 0; ci < clusters.size(); ++ci) {
    const Point cc = clusters[ci].centre;
    Polygon poly = base;
    for (std::size_t oi = 0; oi < clusters.size() && poly.size() >= 3; ++oi) {
      if (oi == ci) continue;
      const Point o = clusters[oi].centre;
      const Point d = sub(o, cc);
      // Keeps points with d·p <= k, which holds exactly when p is no farther from cc than from o,
      // so each cut is the half-plane on cc's side of the bisector. The loop stops once fewer than
      // three vertices remain.
      const float k = (len2(o) - len2(cc)) / 2;
      poly = clip(poly, [&](Point p) { return dot(d, p) - k; });
    }
    const auto& members = clusters[ci].members;
    if (members.size() == 1) {
      cells[members[0]] = std::move(poly);
      continue;
    }
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x, max_x = -min_x,
          max_y = -min_x;
    for (const Point p : poly) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
    // A shared cell is cut into equal strips along the longer side of its bounds, member k taking
    // the k-th strip from the low end. A width of 90 with three members gives [0,30], [30,60] and
    // [60,90]; the last strip ends at top itself, so rounding leaves no gap.
    const bool along_x = max_x - min_x >= max_y - min_y;
    const float lo = along_x ? min_x : min_y;
    const float top = along_x ? max_x : max_y;
    const float step = (top - lo) / static_cast<float>(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      const float lower = lo + step * static_cast<float>(k);
      const float upper = k + 1 == members.size() ? top : lo + step * static_cast<float>(k + 1);
      const auto coord = [along_x](Point p) { return along_x ? p.x : p.y; };
      Polygon strip = clip(poly, [&](Point p) { return lower - coord(p); });
      strip = clip(strip, [&](Point p) { return coord(p) - upper; });
      cells[members[k]] = std::move(strip);
    }
  }
  return cells;
}

}  // namespace tovana::renderer::bubble
