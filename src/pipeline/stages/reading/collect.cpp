/*
 * Turns each reading target into the bounding box of its points paired with its line, in target
 * order, so boxes and lines stay aligned with the targets.
 */
#include "pipeline/stages/reading/collect.hpp"

#include "base/panic.hpp"
#include "pipeline/stages/detection/collect.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::pipeline::stages::collect {
std::vector<std::pair<std::array<double, 4>, scene::EntityId>> target_boxes(
    std::span<const ocr::OcrTarget> targets) {
  std::vector<std::pair<std::array<double, 4>, scene::EntityId>> out;
  out.reserve(targets.size());
  for (const ocr::OcrTarget& target : targets) {
    const std::optional<std::array<double, 4>> box = point_bounds(target.geometry.points);
    // Holds because every target has points.
    TOVANA_ASSERT(box.has_value());
    out.emplace_back(*box, target.line);
  }
  return out;
}

}  // namespace tovana::pipeline::stages::collect
