/*
 * Collects the mask regions under a page as axis-aligned boxes. It first checks that the page
 * exists, then walks the page's descendants in the snapshot's order. It keeps those whose Region
 * kind is the mask kind, reads each one's points through geometry and folds them into a min/max
 * box. Any snapshot or geometry error ends the call with that error.
 */
#include "pipeline/mask.hpp"

#include "pipeline/geometry.hpp"
#include "scene/components/analysis.hpp"

#include <algorithm>

namespace tovana::pipeline::mask {

scene::Result<std::vector<Box>> masks(const scene::Snapshot& snapshot,
                                      const scene::EntityId& page) {
  TRY(snapshot.page(page));
  const std::vector<scene::EntityId> below = TRY(snapshot.descendants(page));
  std::vector<Box> out;
  for (const scene::EntityId& id : below) {
    const std::optional<scene::Region> region = TRY(snapshot.component<scene::Region>(id));
    // An entity with no Region component is skipped the same way as one of another kind.
    if (!region || region->kind.text() != scene::RegionKind::kMask) continue;
    const scene::Result<std::vector<scene::Point>> read = geometry::points(snapshot, id);
    if (!read) return make_unexpected(read.error());
    const std::vector<scene::Point>& points = *read;
    if (points.empty()) continue;
    // The box is seeded with the first point so min and max start from a real coordinate. For
    // example, the points (3,5) and (1,8) give {1, 5, 3, 8}.
    Box box = {points[0].x, points[0].y, points[0].x, points[0].y};
    for (const scene::Point& p : points) {
      box[0] = std::min(box[0], p.x);
      box[1] = std::min(box[1], p.y);
      box[2] = std::max(box[2], p.x);
      box[3] = std::max(box[3], p.y);
    }
    out.push_back(box);
  }
  return out;
}

}  // namespace tovana::pipeline::mask
