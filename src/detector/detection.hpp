#pragma once
// What the detector finds on a page: scored boxes of text and of speech bubbles, in pixels of the
// page image that was given to it, in the order the models reported them.

#include <array>
#include <cstdint>

namespace tovana::detector {

// The byte values are those the detection stage reads: 0 a text box, 1 a bubble (which the
// stage takes as a panel box).
enum class DetectionKind : std::uint8_t {
  kText = 0,
  kBubble = 1,
};

struct Detection {
  // The model's confidence, as it gave it (at least the model's threshold, never NaN).
  float score = 0;
  // x0, y0, x1, y1: left, top, right, bottom in pixels of the full-size page image, exactly as
  // the model reported them (not clipped to the page, not sorted).
  std::array<float, 4> box{};
  DetectionKind kind = DetectionKind::kText;

  friend bool operator==(const Detection&, const Detection&) = default;
};

}  // namespace tovana::detector
