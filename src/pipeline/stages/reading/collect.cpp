#include "pipeline/stages/reading/collect.hpp"

#include "base/panic.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::pipeline::stages::collect {
namespace {

// The smaller (or larger) of the two, where a NaN gives way to the other value.
double pick(double a, double b, bool smaller) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return smaller ? std::min(a, b) : std::max(a, b);
}

}  // namespace

std::vector<std::pair<std::array<double, 4>, scene::EntityId>> target_boxes(
    std::span<const ocr::OcrTarget> targets) {
  std::vector<std::pair<std::array<double, 4>, scene::EntityId>> out;
  out.reserve(targets.size());
  for (const ocr::OcrTarget& target : targets) {
    const auto& points = target.geometry.points;
    TOVANA_ASSERT(!points.empty());
    std::array<double, 4> box = {points[0].x, points[0].y, points[0].x, points[0].y};
    for (const auto& p : points) {
      box[0] = pick(box[0], p.x, true);
      box[1] = pick(box[1], p.y, true);
      box[2] = pick(box[2], p.x, false);
      box[3] = pick(box[3], p.y, false);
    }
    out.emplace_back(box, target.line);
  }
  return out;
}

}  // namespace tovana::pipeline::stages::collect
