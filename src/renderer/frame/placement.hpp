#pragma once
// Where a text is set when it does not carry its own box, or what outline shapes its lines when
// it does: a balloon region it flows into (with the balloon's outline), a region it is fitted to
// (as a plain rectangle), or the cell of a balloon that several texts share.

#include "renderer/frame/render_dependency.hpp"
#include "renderer/text/bubble.hpp"
#include "renderer/text/error.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <optional>
#include <span>
#include <vector>

namespace tovana::renderer {

struct ResolvedPlacement {
  ResolvedPlacement(scene::Geometry geometry, bubble::Frame frame,
                    std::optional<bubble::Polygon> outline, RenderDependencies dependencies)
      : geometry(std::move(geometry)),
        frame(frame),
        outline(std::move(outline)),
        dependencies(std::move(dependencies)) {}

  scene::Geometry geometry;  // page pixels
  bubble::Frame frame;
  // In the frame's own unrotated coordinates, origin at its top-left corner; present but empty
  // for a geometry of more than bubble::kMaxOutlinePoints points.
  std::optional<bubble::Polygon> outline;
  // The balloon region's items, for placements that compiling shares out; empty otherwise.
  RenderDependencies dependencies;
};

namespace placement {

// The entity's geometry, if any.
expected<std::optional<scene::Geometry>, Error> read_geometry(const scene::Snapshot& snapshot,
                                                              const scene::EntityId& entity);

// The geometry of an analysis region; a scene error when the entity is no analysis region or has
// no geometry.
expected<scene::Geometry, Error> region_geometry(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& region);

// The points rotated by minus the frame's angle about its centre and moved so the frame's
// top-left corner is the origin; empty beyond bubble::kMaxOutlinePoints points.
bubble::Polygon frame_outline(std::span<const scene::Point> points, const bubble::Frame& frame);

// A placement outline re-expressed in another frame: to the page through the placement's frame,
// then into the text's frame.
bubble::Polygon reexpress(const bubble::Polygon& outline, const bubble::Frame& from,
                          const bubble::Frame& to);

// Whether `entity` is the page or lies below it.
expected<bool, Error> under_page(const scene::Snapshot& snapshot, const scene::EntityId& page,
                                 const scene::EntityId& entity);

// The balloon region the layer flows into, with the balloon's outline; none without a flows-in
// relation to a region of this page, or for a region geometry without a frame.
expected<std::optional<ResolvedPlacement>, Error> balloon_flow(const scene::Snapshot& snapshot,
                                                               const scene::EntityId& page,
                                                               const scene::EntityId& layer,
                                                               DependencySet& dependencies);

// The region the layer is fitted to, as a rectangle without outline.
expected<std::optional<ResolvedPlacement>, Error> fit(const scene::Snapshot& snapshot,
                                                      const scene::EntityId& page,
                                                      const scene::EntityId& layer,
                                                      DependencySet& dependencies);

}  // namespace placement
}  // namespace tovana::renderer
