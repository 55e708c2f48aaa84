#include "detector/merge.hpp"

#include <cmath>
#include <utility>

namespace tovana::detector {

namespace {

// The smaller and the larger of two values, taking the other one when either is NaN (both
// NaN gives NaN, which then compares false).
float min_of(float a, float b) {
  return std::fmin(a, b);
}
float max_of(float a, float b) {
  return std::fmax(a, b);
}

}  // namespace

bool overlaps(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return min_of(a[2], b[2]) > max_of(a[0], b[0]) && min_of(a[3], b[3]) > max_of(a[1], b[1]);
}

std::vector<Detection> merge(std::vector<Detection> general, const std::vector<Detection>& comic) {
  const std::size_t general_count = general.size();
  for (const Detection& c : comic) {
    bool covered = false;
    for (std::size_t i = 0; i < general_count && !covered; ++i) {
      covered = general[i].kind == DetectionKind::kText && overlaps(general[i].box, c.box);
    }
    if (!covered) general.push_back(c);
  }
  return general;
}

}  // namespace tovana::detector
