// The reading stage's collection step: the boxes of its targets.

#include "pipeline/stages/reading/collect.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tovana::pipeline::stages::collect {
namespace {

TEST(Collect, TargetBoxesPassOverNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  scene::Geometry geometry{scene::Origin::user(), {{nan, 4}, {2, nan}, {8, 1}, {3, 9}}};
  const scene::EntityId line = scene::EntityId::create();
  const std::vector<ocr::OcrTarget> targets = {{scene::EntityId::create(), line, geometry}};
  auto boxes = target_boxes(targets);
  ASSERT_EQ(boxes.size(), 1u);
  // Each NaN coordinate is skipped on its own, not its whole point: x takes 2, 8 and 3 and y takes
  // 4, 1 and 9, so the box is {2, 1, 8, 9}; second holds the line, not the target's own id.
  EXPECT_EQ(boxes[0].first, (std::array<double, 4>{2, 1, 8, 9}));
  EXPECT_EQ(boxes[0].second, line);
}

}  // namespace
}  // namespace tovana::pipeline::stages::collect
