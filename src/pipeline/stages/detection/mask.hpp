#pragma once
// The regions a user paints over a page with the mask tool, as boxes, and the page image as it
// may leave the computer: every whole page sent to the service goes through masked() first, so
// that the service neither reads nor translates what lies under a mask.

#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include "resize/image.hpp"

#include <array>
#include <memory>
#include <vector>

namespace tovana::pipeline::mask {

// Smallest x, smallest y, largest x, largest y, in page pixels.
using Box = std::array<double, 4>;

// One box per entity under the page whose region kind is "dev.tovana.region.mask": the bounding
// box of its geometry, in the page's entity order. Entities without points are left out.
scene::Result<std::vector<Box>> masks(const scene::Snapshot& snapshot, const scene::EntityId& page);

using Image = std::shared_ptr<const resize::AnyImage>;

// The page image with every mask box painted opaque white, in an RGBA copy. On a page the
// service's content check refused, everything outside the text regions the user drew by hand is
// white as well (the whole page when there are none). A page with neither masks nor that mark
// comes back as the very image given, neither copied nor converted. Only the snapshot's reads
// fail, with their own errors.
scene::Result<Image> masked(const scene::Snapshot& snapshot, const scene::EntityId& page,
                            Image image);

}  // namespace tovana::pipeline::mask
