#include "detector/merge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tovana::detector {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(Overlaps, NeedsAStrictlyPositiveIntersectionAndLeavesNanEdgesOut) {
  struct Case {
    std::array<float, 4> a, b;
    bool overlap;
  };
  const std::vector<Case> cases{
      {{0, 0, 10, 10}, {5, 5, 15, 15}, true},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false},       // shares the right edge
      {{0, 0, 10, 10}, {0, 10, 10, 20}, false},       // shares the bottom edge
      {{0, 0, 10, 10}, {10, 10, 20, 20}, false},      // one corner
      {{0, 0, 10, 10}, {2, 2, 3, 3}, true},           // inside
      {{kNan, 0, 10, 10}, {5, 0, 15, 10}, true},      // the other left edge serves
      {{0, 0, kNan, 10}, {5, 0, 15, 10}, true},       // the other right edge serves: 15 > 5
      {{kNan, 0, 10, 10}, {kNan, 0, 15, 10}, false},  // no left edge at all
      {{0, 0, 10, 10}, {20, 20, 10, 10}, false},      // inverted box
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(c.a, c.b), c.overlap) << c.a[0] << "," << c.a[2] << " " << c.b[0];
    EXPECT_EQ(overlaps(c.b, c.a), c.overlap);
  }
}

TEST(Merge, AddsTheComicBoxesNoGeneralTextBoxOverlapsInTheirOrder) {
  const std::vector<Detection> general{
      {0.4f, {0, 0, 10, 10}, DetectionKind::kText},
      {0.9f, {50, 50, 100, 100}, DetectionKind::kBubble},
  };
  const std::vector<Detection> comic{
      {0.7f, {60, 60, 70, 70}, DetectionKind::kText},  // in the bubble: kept
      {0.8f, {5, 5, 6, 6}, DetectionKind::kText},      // in the text box: dropped
      {0.6f, {60, 60, 70, 70}, DetectionKind::kText},  // duplicates are not removed
      {0.6f, {10, 0, 12, 2}, DetectionKind::kText},    // touches: kept
  };
  const std::vector<Detection> want{general[0], general[1], comic[0], comic[2], comic[3]};
  EXPECT_EQ(merge(general, comic), want);
  EXPECT_EQ(merge({}, comic), comic);
}

}  // namespace
}  // namespace tovana::detector
