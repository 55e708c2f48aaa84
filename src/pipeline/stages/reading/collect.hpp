#pragma once
// The reading stage's own collection step, beside the ones the stages share
// (stages/detection/collect.hpp).
#include "pipeline/stages/reading/skip_rules.hpp"
#include "scene/id.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::collect {

// The bounding box (smallest x, smallest y, largest x, largest y) of each target's points, with
// its line. A NaN coordinate is passed over when another value exists. Every target has points.
std::vector<std::pair<std::array<double, 4>, scene::EntityId>> target_boxes(
    std::span<const ocr::OcrTarget> targets);

}  // namespace tovana::pipeline::stages::collect
