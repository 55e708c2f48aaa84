/*
 * Resolves text placements from analysis regions that a layer reaches through a relation, and does
 * the frame geometry those placements need. region_placement follows the relation and checks that
 * the region lies under the page. It then records what the result depends on in the caller's set
 * and builds the frame and, for balloons, the outline in frame coordinates. reexpress carries such
 * an outline from one frame into another through page coordinates.
 */
#include "renderer/frame/placement.hpp"

#include "base/try.hpp"
#include "scene/components/analysis.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovana::renderer::placement {
namespace {

constexpr float kRadians = 0.017453292f;

expected<std::optional<ResolvedPlacement>, Error> region_placement(
    const scene::Snapshot& snapshot, const scene::EntityId& page, const scene::EntityId& layer,
    const scene::semantics::RelationSpec& kind, bool with_outline, DependencySet& dependencies) {
  using Out = std::optional<ResolvedPlacement>;
  const std::optional<scene::RelationRef> relation = TRY(snapshot.relation_from(kind, layer));
  // No relation, or a target outside this page, means no placement, and no dependency is recorded.
  if (!relation) return Out();
  const scene::EntityId region = relation->value().target;
  const bool below = TRY(under_page(snapshot, page, region));
  if (!below) return Out();
  // Dependencies are recorded before the geometry is read, so they are already in the caller's set
  // when reading it fails or yields no frame.
  dependencies.add(dependency::Relation{relation->id()});
  dependencies.add(dependency::Entity{region});
  dependencies.add(component_dependency<scene::Geometry>(region));

  scene::Geometry geometry = TRY(region_geometry(snapshot, region));
  const std::optional<bubble::Frame> frame = bubble::geometry_frame(geometry.points);
  if (!frame) return Out();
  std::optional<bubble::Polygon> outline;
  if (with_outline) outline = frame_outline(geometry.points, *frame);
  // The placement's own dependency set is always empty here; everything it depends on went into
  // `dependencies`.
  return Out(
      ResolvedPlacement(std::move(geometry), *frame, std::move(outline), DependencySet().freeze()));
}

}  // namespace

expected<scene::Geometry, Error> region_geometry(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& region) {
  const std::optional<scene::Region> marker = TRY(snapshot.component<scene::Region>(region));
  if (!marker) {
    return tl::make_unexpected(Error(scene::Error::invalid(
        fmt::format("entity {} is not {}", region.to_string(), "analysis region"))));
  }
  std::optional<scene::Geometry> geometry = TRY(read_geometry(snapshot, region));
  if (!geometry) {
    return tl::make_unexpected(Error(scene::Error::invalid(
        fmt::format("analysis region {} has no geometry", region.to_string()))));
  }
  return *std::move(geometry);
}

bubble::Polygon frame_outline(std::span<const scene::Point> points, const bubble::Frame& frame) {
  bubble::Polygon out;
  if (points.size() > bubble::kMaxOutlinePoints) return out;
  // Each point is turned by minus the frame's angle about the frame's centre, then shifted by the
  // frame's top-left. For a frame at (10, 20), 40×20, angle 0, the point (10, 20) becomes (0, 0)
  // and the centre (30, 30) becomes (20, 10).
  const float angle = -frame.angle * kRadians;
  const float c = std::cos(angle), s = std::sin(angle);
  const float cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
  out.reserve(points.size());
  for (const scene::Point& p : points) {
    const float dx = static_cast<float>(p.x) - cx, dy = static_cast<float>(p.y) - cy;
    out.push_back({cx + dx * c - dy * s - frame.x, cy + dx * s + dy * c - frame.y});
  }
  return out;
}

bubble::Polygon reexpress(const bubble::Polygon& outline, const bubble::Frame& from,
                          const bubble::Frame& to) {
  const float pa = from.angle * kRadians, ta = to.angle * kRadians;
  const float pc = std::cos(pa), ps = std::sin(pa), tc = std::cos(ta), ts = std::sin(ta);
  const float pcx = from.x + from.width / 2, pcy = from.y + from.height / 2;
  const float tcx = to.x + to.width / 2, tcy = to.y + to.height / 2;
  bubble::Polygon out;
  out.reserve(outline.size());
  // Each point is moved from the top-left origin of `from` to its centre, turned by from.angle and
  // placed on the page. It is then turned back by to.angle about the centre of `to` and shifted to
  // its top-left. With both angles 0, `from` at (10, 20) and `to` at (0, 0), the point (5, 5)
  // becomes (15, 25).
  for (const bubble::Point& p : outline) {
    const float u = p.x - from.width / 2, v = p.y - from.height / 2;
    const float x = pcx + u * pc - v * ps, y = pcy + u * ps + v * pc;
    out.push_back({tcx + (x - tcx) * tc + (y - tcy) * ts - to.x,
                   tcy - (x - tcx) * ts + (y - tcy) * tc - to.y});
  }
  return out;
}

expected<bool, Error> under_page(const scene::Snapshot& snapshot, const scene::EntityId& page,
                                 const scene::EntityId& entity) {
  std::optional<scene::EntityId> at = entity;
  // Walks up the parents, starting from the entity itself; reaching an entity the state lacks, or
  // one without a parent, gives false.
  while (at) {
    if (*at == page) return true;
    if (!snapshot.state().contains_entity(*at)) return false;
    at = TRY(snapshot.parent(*at));
  }
  return false;
}

expected<std::optional<ResolvedPlacement>, Error> balloon_flow(const scene::Snapshot& snapshot,
                                                               const scene::EntityId& page,
                                                               const scene::EntityId& layer,
                                                               DependencySet& dependencies) {
  // Flowing in keeps the balloon's outline; fit resolves the same way from a fits-to relation, but
  // without the outline.
  return region_placement(snapshot, page, layer, scene::semantics::kFlowsIn, true, dependencies);
}

expected<std::optional<ResolvedPlacement>, Error> fit(const scene::Snapshot& snapshot,
                                                      const scene::EntityId& page,
                                                      const scene::EntityId& layer,
                                                      DependencySet& dependencies) {
  return region_placement(snapshot, page, layer, scene::semantics::kFitsTo, false, dependencies);
}

}  // namespace tovana::renderer::placement
