#pragma once
// How the two models' lists become one: the general list in its order, then each comic box
// that overlaps no general text box, in its order. Bubbles are not compared, and nothing is
// deduplicated, sorted or clipped beyond that.

#include "detector/detection.hpp"

#include <array>
#include <vector>

namespace tovana::detector {

// A strictly positive intersection: boxes that only touch do not overlap. A NaN edge is left
// out of the minimum or maximum it takes part in (the other box's edge is used).
bool overlaps(const std::array<float, 4>& a, const std::array<float, 4>& b);

std::vector<Detection> merge(std::vector<Detection> general, const std::vector<Detection>& comic);

}  // namespace tovana::detector
