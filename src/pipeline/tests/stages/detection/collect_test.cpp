// The shared list steps of the stages: their rounding, order and bounds.

#include "pipeline/stages/detection/collect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tovana::pipeline::stages::collect {
namespace {

TEST(Collect, PointBoundsPassOverANanWhereverItStands) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<scene::Point> points;
    std::array<double, 4> box;
  };
  // box is {min x, min y, max x, max y}. A NaN is skipped only on its own axis, so in the second
  // case x comes from 1 and 2 and y from 4 and 5.
  const std::vector<Case> cases = {
      {"plain", {{3, 4}, {1, 6}, {2, 5}}, {1, 4, 3, 6}},
      {"NaN in the first point", {{kNan, 4}, {1, kNan}, {2, 5}}, {1, 4, 2, 5}},
      {"NaN in a later point", {{3, 4}, {kNan, 9}, {2, kNan}}, {2, 4, 3, 9}},
  };
  for (const Case& c : cases) {
    const std::optional<std::array<double, 4>> box = point_bounds(c.points);
    ASSERT_TRUE(box.has_value()) << c.name;
    EXPECT_EQ(*box, c.box) << c.name;
  }
  // An axis of NaN alone has no bounds: NaN, as no edge compares inside it.
  const auto x_nan = point_bounds(std::vector<scene::Point>{{kNan, 1}, {kNan, 2}});
  ASSERT_TRUE(x_nan.has_value());
  EXPECT_TRUE(std::isnan((*x_nan)[0]) && std::isnan((*x_nan)[2]));
  EXPECT_EQ((*x_nan)[1], 1);
  EXPECT_EQ((*x_nan)[3], 2);
  EXPECT_EQ(point_bounds({}), std::nullopt);
}

TEST(Collect, LuminanceRoundsAndCaps) {
  // Results are rounded to whole values: 0.299 x 10 and 0.114 x 22 both round to 3.
  EXPECT_EQ(luminance(255, 255, 255), 255.0f);
  EXPECT_EQ(luminance(1, 1, 1), 1.0f);
  EXPECT_EQ(luminance(0, 0, 0), 0.0f);
  EXPECT_EQ(luminance(10, 0, 0), 3.0f);  // 2.99
  EXPECT_EQ(luminance(0, 0, 22), 3.0f);  // 2.508
}

TEST(Collect, LuminanceDifferenceGoesRowByRowOverTheRectangle) {
  resize::Rgb8 white(3, 2), black(3, 2);
  for (auto& s : white.samples())
    s = 255;
  white.at(2, 1, 0) = 0;
  white.at(2, 1, 1) = 0;
  white.at(2, 1, 2) = 0;
  // Rect(1, 0, 3, 2) covers columns 1 and 2 of both rows, read (1, 0), (2, 0), (1, 1), (2, 1).
  // Only (2, 1) was made black, so its difference is 0.
  EXPECT_EQ(luminance_difference(white, black, Rect(1, 0, 3, 2)),
            (std::vector<float>{255, 255, 255, 0}));
}

TEST(Collect, FloatDifferenceShiftsByTheOrigin) {
  resize::GreyF a(2, 2), b(2, 2);
  a.at(0, 0) = 5;
  a.at(1, 1) = 2;
  b.at(1, 1) = 0.5f;
  // The rect is in page coordinates, and the origin (10, 20) maps it onto image pixels (0, 0) to
  // (1, 1); the last sample is 2 - 0.5.
  EXPECT_EQ(float_difference(a, b, Rect(10, 20, 12, 22), 10, 20),
            (std::vector<float>{5, 0, 0, 1.5f}));
}

TEST(Collect, NeighbourDifferences) {
  const std::vector<float> values = {3, 1, 4};
  // With 2, both neighbour pairs are returned: 3 - 1 = 2 and 1 - 4 = -3. With 3 only the first
  // pair is returned, and with 4 none.
  EXPECT_EQ(neighbour_differences(values, 2), (std::vector<float>{2, -3}));
  EXPECT_EQ(neighbour_differences(values, 3), (std::vector<float>{2}));
  EXPECT_TRUE(neighbour_differences(values, 4).empty());
}

TEST(Collect, RegionFilterKeepsOnlyPositiveOverlapWithinTheRange) {
  const std::vector<DetectionBox> boxes = {
      {0, 0, 10, 10},     // touches the left edge only
      {5, 5, 15, 15},     // overlaps
      {110, 0, 120, 10},  // touches the right edge only
      {20, 20, 30, 30},   // inside, but outside the range asked
  };
  // Bounds are x, y, width, height, so the region spans x 10 to 110. The index ranges select boxes
  // 0 to 2 and then 1 to 3, so box 3 appears only in the second result.
  const scope::Bounds region(10, 0, 100, 100);
  EXPECT_EQ(in_region(boxes, 0, 3, region), (std::vector<std::size_t>{1}));
  EXPECT_EQ(in_region(boxes, 1, 4, region), (std::vector<std::size_t>{1, 3}));
}

}  // namespace
}  // namespace tovana::pipeline::stages::collect
