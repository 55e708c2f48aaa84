#pragma once
// The regions a user paints over a page with the mask tool, as boxes.

#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <array>
#include <vector>

namespace tovana::pipeline::mask {

// Smallest x, smallest y, largest x, largest y, in page pixels.
using Box = std::array<double, 4>;

// One box per entity under the page whose region kind is "dev.tovana.region.mask": the bounding
// box of its geometry, in the page's entity order. Entities without points are left out.
scene::Result<std::vector<Box>> masks(const scene::Snapshot& snapshot, const scene::EntityId& page);

}  // namespace tovana::pipeline::mask
