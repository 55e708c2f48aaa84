/*
 * Turns the page's mask regions into pixel boxes and paints a copy of the page image with them.
 * masks() gathers the boxes from the snapshot, and masked() reuses them; on a page marked
 * ContentBlocked it also fills white around the user's hand-drawn text regions, found through
 * outline::is_manual. The image is converted to RGBA8 only when something will be painted.
 */
#include "pipeline/stages/detection/mask.hpp"

#include "pipeline/images/pixels.hpp"
#include "pipeline/run/blocked.hpp"
#include "pipeline/run/geometry.hpp"
#include "pipeline/stages/detection/collect.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "scene/components/analysis.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::pipeline::mask {
namespace {

// A rounded edge of a mask box as a pixel index: negative (and NaN) as 0, at most `limit`.
std::uint32_t edge(double v, std::uint32_t limit) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also lands
  // on 0.
  if (!(v > 0)) return 0;
  return v >= limit ? limit : static_cast<std::uint32_t>(v);
}

}  // namespace

scene::Result<std::vector<Box>> masks(const scene::Snapshot& snapshot,
                                      const scene::EntityId& page) {
  // The page itself is unused; only a failure to read it matters, and it comes before any
  // descendant is read.
  TRY(snapshot.page(page));
  const std::vector<scene::EntityId> below = TRY(snapshot.descendants(page));
  std::vector<Box> out;
  for (const scene::EntityId& id : below) {
    const std::optional<scene::Region> region = TRY(snapshot.component<scene::Region>(id));
    if (!region || region->kind.text() != scene::RegionKind::kMask) continue;
    const scene::Result<std::vector<scene::Point>> read = geometry::points(snapshot, id);
    if (!read) return make_unexpected(read.error());
    const std::vector<scene::Point>& points = *read;
    // Geometry that yields no bounds adds no box, so boxes and mask entities need not match one to
    // one.
    if (const std::optional<Box> box = stages::collect::point_bounds(points)) out.push_back(*box);
  }
  return out;
}

scene::Result<Image> masked(const scene::Snapshot& snapshot, const scene::EntityId& page,
                            Image image) {
  const std::vector<Box> boxes = TRY(masks(snapshot, page));
  const std::optional<blocked::ContentBlocked> refused =
      TRY(snapshot.component<blocked::ContentBlocked>(page));
  if (!refused && boxes.empty()) return image;

  pixels::Rgba8 out = pixels::to_rgba8(*image);
  const std::uint32_t w = out.width();
  const std::uint32_t h = out.height();
  auto paint = [&out](std::uint32_t x, std::uint32_t y) {
    std::uint8_t* p = &out.at(x, y);
    p[0] = p[1] = p[2] = p[3] = 255;
  };
  if (refused) {
    std::vector<Box> kept;
    const std::vector<scene::EntityId> below = TRY(snapshot.descendants(page));
    for (const scene::EntityId& id : below) {
      const bool manual = TRY(outline::is_manual(snapshot, id));
      if (!manual) continue;
      const std::vector<scene::Point> points = TRY(geometry::points(snapshot, id));
      if (const std::optional<Box> box = stages::collect::point_bounds(points))
        kept.push_back(*box);
    }
    // Containment is tested on each pixel's top-left corner with half-open edges, so a kept box
    // from x 10 to 20 keeps pixels 10 through 19.
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const double px = x;
        const double py = y;
        const bool inside = std::any_of(kept.begin(), kept.end(), [&](const Box& b) {
          return b[0] <= px && px < b[2] && b[1] <= py && py < b[3];
        });
        if (!inside) paint(x, y);
      }
    }
  }
  // Mask boxes are painted after the refusal fill, so a mask over a hand-drawn text region still
  // whitens it.
  for (const Box& b : boxes) {
    // Lower edges are floored and upper edges ceiled, so a partly covered pixel is painted: the
    // box (-3.2, 10.5, 20.1, 30) on a 15-pixel-wide image covers x 0 to 14 and y 10 to 29.
    const std::uint32_t x0 = edge(std::floor(b[0]), w);
    const std::uint32_t y0 = edge(std::floor(b[1]), h);
    const std::uint32_t x1 = edge(std::ceil(b[2]), w);
    const std::uint32_t y1 = edge(std::ceil(b[3]), h);
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x)
        paint(x, y);
  }
  return std::make_shared<const resize::AnyImage>(std::move(out));
}

}  // namespace tovana::pipeline::mask
