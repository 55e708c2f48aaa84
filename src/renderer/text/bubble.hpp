#pragma once
// Balloon geometry: what text layout needs from the polygon of a speech balloon. The frame is the
// balloon's (possibly rotated) rectangle, the contour its outline in the frame's own coordinates,
// and the flow cells one region per text when several texts share a balloon. A balloon drawn as
// lobes joined at waists is cut at the waists, one lobe per text; when no clean cut exists the
// balloon is shared out by proximity instead.
//
// Nothing here fails: unusable input gives no frame, no bounds, no lobes, or an empty or
// degenerate polygon, and the caller places the text in the whole balloon.

#include "scene/components/spatial.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovana::renderer::bubble {

// Outlines and contours hold at most this many points.
inline constexpr std::size_t kMaxOutlinePoints = 1024;

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An implicitly closed polygon in frame-local coordinates.
using Polygon = std::vector<Point>;

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A width × height rectangle whose top-left corner before rotation is (x, y), turned by angle
// degrees about its centre. Frame-local coordinates are its own unrotated ones, origin top-left.
struct Frame {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float angle = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct LobeSeed {
  std::uint64_t anchor = 0;
  Point point;  // frame-local
};

struct Lobe {
  std::uint64_t anchor = 0;
  Polygon polygon;
};

// One candidate cut of a polygon along a chord between two of its reflex vertices.
struct LobeSplit {
  Polygon first;
  Polygon second;
  std::vector<LobeSeed> first_seeds;
  std::vector<LobeSeed> second_seeds;
  float score = 0;
  float chord_length_squared = 0;
};

// With an angle: the smallest rectangle at that angle around the points. Without one: four points
// forming a rectangle give it, at the angle of its first edge; anything else its axis-aligned
// bounds. None for empty or non-finite input or a zero width or height.
std::optional<Frame> geometry_frame(std::span<const scene::Point> points,
                                    std::optional<double> angle_degrees = std::nullopt);

// The axis-aligned bounds of the points, or none (empty, non-finite, zero width or height).
std::optional<Rect> geometry_bounds(std::span<const scene::Point> points);

// The points in the frame's local coordinates, in order; empty beyond kMaxOutlinePoints.
Polygon contour(std::span<const scene::Point> points, const Frame& frame);

// One cell per anchor (page pixels), in anchor order, cut from the outline (frame-local); a cell
// may be empty or have fewer than three points when no usable cell exists for its anchor.
std::vector<Polygon> flow_cells(const Frame& frame, const Polygon& outline,
                                std::span<const Point> anchors);

// Cuts the polygon at its waists into one lobe per seed, grouped by cut; none when it cannot.
// scale sets the size below which bends, areas and cuts are ignored.
std::optional<std::vector<Lobe>> decompose_lobes(Polygon polygon, std::vector<LobeSeed> seeds,
                                                 float scale);

// Ramer–Douglas–Peucker over a chain of indices into points: the indices that stay.
std::vector<std::size_t> simplify_chain_indices(std::span<const Point> points,
                                                std::span<const std::size_t> chain,
                                                float tolerance);

}  // namespace tovana::renderer::bubble
