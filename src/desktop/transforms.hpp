#pragma once
// Canvas transforms: the interface sends the new frames of the elements the user moved, resized or
// rotated, and each becomes the affine map from the element's frame on the shown canvas to its new
// frame, applied to the element's stored polygon. The project stores the moved polygons and the
// new angles as one change.

#include "desktop/canvas_state.hpp"
#include "desktop/error.hpp"
#include "rasterizer/prepared.hpp"
#include "renderer/frame/frame.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <optional>
#include <vector>

namespace tovana::desktop {

struct TransformedGeometry {
  TransformedGeometry(scene::EntityId element, scene::Geometry geometry,
                      rasterizer::Affine transform, float angle)
      : element(element), geometry(std::move(geometry)), transform(transform), angle(angle) {}

  scene::EntityId element;
  // The stored polygon with every point moved by `transform`, under the stored origin.
  scene::Geometry geometry;
  // x' = a·x + c·y + e, y' = b·x + d·y + f.
  rasterizer::Affine transform;
  float angle;  // degrees, the requested frame's

  friend bool operator==(const TransformedGeometry&, const TransformedGeometry&) = default;
};

// The new geometries of `elements` against `shown`, the frame on the canvas, in the order given;
// an element whose map leaves every point and the angle exactly as they were is left out. The
// first failure ends the call, in this order of checks:
//   "there is no prepared canvas frame"
//   "canvas transform expected revision {}, but the prepared frame is at {}"
// then, element by element:
//   "canvas transform repeats element {}"
//   "canvas transform frame must be finite and non-empty"
//   "canvas transform element {} is not rendered"
//   "canvas transform element {} is not selectable" (hidden, opacity 0 or less, or raster)
//   "canvas transform element has no control frame"
expected<std::vector<TransformedGeometry>, Error> transform_geometries(
    const std::optional<renderer::Frame>& shown, storage::Revision expected_revision,
    const std::vector<TransformFrame>& elements);

// The map that takes the box `from` onto the box `to`: undo the old rotation about the old centre,
// scale by the ratio of the sides, turn by the new angle and move the centre onto the new one. The
// ratios and centres are computed in f32, as the frames are, and the rest in f64.
rasterizer::Affine frame_transform(const Frame& from, const Frame& to);

}  // namespace tovana::desktop
