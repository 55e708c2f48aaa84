/*
 * Tests the bubble geometry helpers on shapes built in this file: rotated rectangles, sampled
 * ellipses and a Cassini oval. geometry_frame and geometry_bounds fit a frame or a box to page
 * points. contour maps points into a frame's local coordinates. flow_cells and decompose_lobes
 * split a local outline among anchors. Most tests chain them in that order (frame, then contour,
 * then flow_cells) and check the resulting cells with the small polygon helpers below.
 */
#include "renderer/text/bubble.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tovana::renderer::bubble {
namespace {

using Points = std::vector<scene::Point>;

// Corners go top-left, top-right, bottom-right, bottom-left of the unturned rectangle, each offset
// rotated about (cx, cy), so the first edge runs along the width at the given angle. For example,
// (200, 100, 80, 40, 30) starts from the offset (-40, -20).
Points rotated_rectangle(double cx, double cy, double w, double h, double degrees) {
  // std::cos and std::sin take radians, so degrees are converted once here and shared by all four
  // corners.
  const double t = degrees * std::numbers::pi / 180, c = std::cos(t), s = std::sin(t);
  Points out;
  for (auto [dx, dy] :
       {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}}) {
    out.push_back({cx + dx * c - dy * s, cy + dx * s + dy * c});
  }
  return out;
}

// Gives n points at even parameter steps, starting at (cx + rx, cy), with no repeated closing
// point.
Points ellipse(double cx, double cy, double rx, double ry, int n = 64) {
  Points out;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * i / n;
    out.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
  }
  return out;
}

// A Cassini oval just past its lemniscate: two round lobes left and right of (cx, cy) joined by
// a narrow waist.
Points figure_eight(double cx, double cy, double scale, int n = 120) {
  Points out;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * i / n;
    // Polar form of the oval: r² = cos 2t + sqrt(1.05⁴ − sin² 2t). Because 1.05 > 1 the root stays
    // real for every t. At t = π/2 it gives r² = −1 + 1.1025 = 0.1025, a waist half-height of
    // about 0.32·scale, against r ≈ 1.45·scale at t = 0.
    const double r2 = std::cos(2 * t) + std::sqrt(std::pow(1.05, 4) - std::pow(std::sin(2 * t), 2));
    const double r = std::sqrt(r2) * scale;
    out.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
  }
  return out;
}

// ASSERT_TRUE here leaves only this helper, so the calling test goes on and reports any later
// failures too.
void expect_frame(const std::optional<Frame>& f, Frame want, float tol = 1e-3f) {
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->x, want.x, tol);
  EXPECT_NEAR(f->y, want.y, tol);
  EXPECT_NEAR(f->width, want.width, tol);
  EXPECT_NEAR(f->height, want.height, tol);
  EXPECT_NEAR(f->angle, want.angle, tol);
}

// Even-odd ray cast: in flips each time a ray running right from p crosses an edge. The half-open
// test on y counts a shared vertex once and skips horizontal edges, so the division never has a
// zero b.y − a.y. On an empty polygon j wraps, but the loop body never runs.
bool contains(const Polygon& poly, Point p) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[j], b = poly[i];
    if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) in = !in;
  }
  return in;
}

// The four extent helpers start from ±1e30, so an empty polygon returns that start value.
float max_x(const Polygon& p) {
  float m = -1e30f;
  for (auto q : p)
    m = std::max(m, q.x);
  return m;
}
float min_x(const Polygon& p) {
  float m = 1e30f;
  for (auto q : p)
    m = std::min(m, q.x);
  return m;
}
float max_y(const Polygon& p) {
  float m = -1e30f;
  for (auto q : p)
    m = std::max(m, q.y);
  return m;
}
float min_y(const Polygon& p) {
  float m = 1e30f;
  for (auto q : p)
    m = std::min(m, q.y);
  return m;
}

TEST(GeometryFrame, Rectangles) {
  expect_frame(geometry_frame(Points{{10, 20}, {110, 20}, {110, 70}, {10, 70}}),
               {10, 20, 100, 50, 0});
  // A rotated rectangle keeps its sides and centre; the angle is that of its first edge.
  const auto turned = rotated_rectangle(200, 100, 80, 40, 30);
  // The frame's x and y are the centre less half the size (200 − 40, 100 − 20), so a frame is its
  // unturned rectangle rotated about its centre.
  expect_frame(geometry_frame(turned), {160, 80, 80, 40, 30});
  // An imposed angle equal to the rectangle's gives its own size back.
  expect_frame(geometry_frame(turned, 30.0), {160, 80, 80, 40, 30});
  // An imposed angle of 0 gives the axis-aligned bounds.
  const auto bounds = geometry_bounds(turned);
  ASSERT_TRUE(bounds);
  expect_frame(geometry_frame(turned, 0.0),
               {bounds->x, bounds->y, bounds->width, bounds->height, 0});
}

TEST(GeometryFrame, NonRectanglesAndUnusableInput) {
  // A trapezoid gives its bounding box.
  expect_frame(geometry_frame(Points{{0, 0}, {100, 0}, {80, 50}, {20, 50}}), {0, 0, 100, 50, 0});
  // Two coincident neighbours: no frame, not a bounding box.
  EXPECT_FALSE(geometry_frame(Points{{0, 0}, {0, 0}, {100, 50}, {0, 50}}));
  // A single point, collinear points, no points, a NaN coordinate and a non-finite imposed angle
  // all give no frame.
  EXPECT_FALSE(geometry_frame(Points{{5, 5}}));
  EXPECT_FALSE(geometry_frame(Points{{0, 5}, {10, 5}, {20, 5}}));
  EXPECT_FALSE(geometry_frame(Points{}));
  EXPECT_FALSE(geometry_frame(Points{{0, 0}, {NAN, 1}, {3, 3}}));
  EXPECT_FALSE(geometry_frame(Points{{0, 0}, {10, 10}}, INFINITY));
  EXPECT_FALSE(geometry_frame(Points{}, 10.0));
}

TEST(GeometryBounds, Bounds) {
  // Minimum x is 3 and minimum y is 1; the width is 13 − 3 = 10 and the height is 9 − 1 = 8.
  EXPECT_EQ(geometry_bounds(Points{{3, 4}, {13, 1}, {8, 9}}), (Rect{3, 1, 10, 8}));
  EXPECT_FALSE(geometry_bounds(Points{}));
  EXPECT_FALSE(geometry_bounds(Points{{0, 0}, {INFINITY, 1}}));
  // Points with no height give no bounds.
  EXPECT_FALSE(geometry_bounds(Points{{0, 1}, {5, 1}}));
}

TEST(Contour, LocalCoordinates) {
  const auto turned = rotated_rectangle(200, 100, 80, 40, 30);
  const auto frame = geometry_frame(turned);
  ASSERT_TRUE(frame);
  // Points turned back by the frame's angle and moved to its corner land on the unturned
  // rectangle's corners.
  const auto local = contour(turned, *frame);
  const Point corners[] = {{0, 0}, {80, 0}, {80, 40}, {0, 40}};
  ASSERT_EQ(local.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(local[i].x, corners[i].x, 1e-3);
    EXPECT_NEAR(local[i].y, corners[i].y, 1e-3);
  }
  // An outline of 1025 points is refused whole, while 1024 is kept point for point.
  EXPECT_TRUE(contour(ellipse(0, 0, 50, 30, 1025), *frame).empty());
  EXPECT_EQ(contour(ellipse(0, 0, 50, 30, 1024), *frame).size(), 1024u);
}

TEST(Simplify, DropsPointsWithinTolerance) {
  const std::vector<Point> pts{{0, 0}, {1, 0.1f}, {2, 0}, {3, 5}, {4, 0}};
  const std::vector<std::size_t> chain{0, 1, 2, 3, 4};
  // Point 1 lies 0.1 off the line from 0 to 2, so it goes under 0.5 and stays under 0.01. Point 3
  // lies 5 off the line from 0 to 4, so only a tolerance of 10 drops it.
  EXPECT_EQ(simplify_chain_indices(pts, chain, 0.5f), (std::vector<std::size_t>{0, 2, 3, 4}));
  EXPECT_EQ(simplify_chain_indices(pts, chain, 0.01f), chain);
  EXPECT_EQ(simplify_chain_indices(pts, chain, 10.0f), (std::vector<std::size_t>{0, 4}));
  const std::vector<std::size_t> two{3, 1};
  // A two-index chain comes back as given, order included.
  EXPECT_EQ(simplify_chain_indices(pts, two, 0.5f), two);
  // A closed loop (first and last the same point) measures from that point.
  const std::vector<Point> loop{{0, 0}, {1, 0}, {5, 0}, {0, 0}};
  // Distances are taken from (0, 0): point 1 at 1 is within 2 and dropped, while point 2 at 5 is
  // kept.
  EXPECT_EQ(simplify_chain_indices(loop, std::vector<std::size_t>{0, 1, 2, 3}, 2.0f),
            (std::vector<std::size_t>{0, 2, 3}));
}

TEST(FlowCells, FigureEightIsCutAtTheWaist) {
  const auto geometry = figure_eight(200, 150, 100);
  const auto frame = geometry_frame(geometry);
  ASSERT_TRUE(frame);
  const auto outline = contour(geometry, *frame);
  // Off-centre anchors: their bisector (x = 210) is not at the waist.
  const Point anchors[] = {{90, 150}, {330, 150}};
  // The anchors sit in page coordinates, unlike the outline.
  const auto cells = flow_cells(*frame, outline, anchors);
  ASSERT_EQ(cells.size(), 2u);
  // The oval is centred at x = 200 on the page, so its waist in local coordinates is that less the
  // frame's x.
  const float waist = 200 - frame->x;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(cells[i].size(), 3u);
    // Lobes are runs of the outline's own points, not bisector clippings.
    for (const Point p : cells[i]) {
      EXPECT_NE(std::find(outline.begin(), outline.end(), p), outline.end());
    }
    // Subtracting the frame origin alone is enough here because the oval is no rectangle, so its
    // frame is axis-aligned bounds.
    const Point a{anchors[i].x - frame->x, anchors[i].y - frame->y};
    EXPECT_TRUE(contains(cells[i], a));
  }
  // One unit of slack allows for the outline's own sample points near the waist.
  EXPECT_LE(max_x(cells[0]), waist + 1);
  EXPECT_GE(min_x(cells[1]), waist - 1);
  // Anchors given the other way round get their own lobes.
  const Point swapped[] = {anchors[1], anchors[0]};
  const auto back = flow_cells(*frame, outline, swapped);
  ASSERT_EQ(back.size(), 2u);
  // Cells follow the order of the anchors, not their position.
  EXPECT_EQ(back[0], cells[1]);
  EXPECT_EQ(back[1], cells[0]);
}

TEST(FlowCells, OvalIsSplitByTheBisector) {
  const auto geometry = ellipse(200, 150, 100, 60);
  const auto frame = geometry_frame(geometry);
  ASSERT_TRUE(frame);
  const auto outline = contour(geometry, *frame);
  const Point anchors[] = {{150, 140}, {250, 140}};
  const auto cells = flow_cells(*frame, outline, anchors);
  ASSERT_EQ(cells.size(), 2u);
  // The frame starts at x = 100, so the page bisector x = 200 falls at local 100, halving the
  // local width of 200.
  EXPECT_NEAR(max_x(cells[0]), 100, 1e-3);
  EXPECT_NEAR(min_x(cells[1]), 100, 1e-3);
  EXPECT_NEAR(min_x(cells[0]), 0, 1e-3);
  EXPECT_NEAR(max_x(cells[1]), 200, 1e-3);
  // A single anchor gets the whole outline.
  const auto one = flow_cells(*frame, outline, std::span(anchors, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], outline);
  EXPECT_TRUE(flow_cells(*frame, outline, {}).empty());
}

// Two anchors at one point have no bisector, so the outline is halved across its longer side
// instead.
TEST(FlowCells, AnchorsAtOnePointShareByStrips) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide);
    const auto geometry = wide ? ellipse(200, 150, 100, 60) : ellipse(200, 150, 60, 100);
    const auto frame = geometry_frame(geometry);
    ASSERT_TRUE(frame);
    const auto outline = contour(geometry, *frame);
    const Point anchors[] = {{200, 150}, {200, 150}};
    const auto cells = flow_cells(*frame, outline, anchors);
    ASSERT_EQ(cells.size(), 2u);
    if (wide) {
      // The wide ellipse is 200 × 120 and is cut at local x = 100; the tall one is 120 × 200 and
      // is cut at local y = 100.
      EXPECT_NEAR(max_x(cells[0]), 100, 1e-3);
      EXPECT_NEAR(min_x(cells[1]), 100, 1e-3);
    } else {
      EXPECT_NEAR(max_y(cells[0]), 100, 1e-3);
      EXPECT_NEAR(min_y(cells[1]), 100, 1e-3);
    }
  }
}

TEST(FlowCells, ShortOutlines) {
  const Frame frame{0, 0, 100, 50, 0};
  const Point anchors[] = {{25, 25}, {75, 25}};
  // Fewer than three points: the cells come from the frame rectangle.
  const auto cells = flow_cells(frame, Polygon{{0, 0}, {1, 1}}, anchors);
  ASSERT_EQ(cells.size(), 2u);
  // The frame is 100 × 50 with anchors at x = 25 and x = 75, so the first cell runs from x = 0 to
  // the bisector at 50 across the full height.
  EXPECT_NEAR(min_x(cells[0]), 0, 1e-4);
  EXPECT_NEAR(max_x(cells[0]), 50, 1e-4);
  EXPECT_NEAR(max_y(cells[0]), 50, 1e-4);
  EXPECT_NEAR(max_x(cells[1]), 100, 1e-4);
  // A triangle skips the lobe route and is split by the bisector.
  const auto tri = flow_cells(frame, Polygon{{0, 0}, {100, 0}, {50, 50}}, anchors);
  ASSERT_EQ(tri.size(), 2u);
  EXPECT_NEAR(max_x(tri[0]), 50, 1e-4);
  EXPECT_NEAR(min_x(tri[1]), 50, 1e-4);
}

TEST(DecomposeLobes, NeedsFourPointsAfterSimplification) {
  // A triangle drawn with many points along its sides simplifies to three corners.
  Polygon tri;
  for (int i = 0; i < 10; ++i)
    tri.push_back({static_cast<float>(i * 10), 0});
  for (int i = 0; i < 10; ++i)
    tri.push_back({100 - i * 5.0f, i * 10.0f});
  for (int i = 0; i < 10; ++i)
    tri.push_back({50 - i * 5.0f, 100 - i * 10.0f});
  std::vector<LobeSeed> seeds{{0, {30, 20}}, {1, {60, 20}}};
  // Ten points per side collapse to three corners at tolerance 0.75, which is fewer than four, so
  // two seeds get no decomposition.
  EXPECT_FALSE(decompose_lobes(tri, seeds, 0.75f));
  // One seed always gets the whole polygon.
  auto one = decompose_lobes(tri, {{7, {30, 20}}}, 0.75f);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].anchor, 7u);
  // The single seed's id (7) is carried into the result, and its polygon is the input unchanged.
  EXPECT_EQ((*one)[0].polygon, tri);
}

}  // namespace
}  // namespace tovana::renderer::bubble
