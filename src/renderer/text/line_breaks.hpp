#pragma once
// Where the lines of a paragraph end. The breakers see each shaped segment only as a few numbers
// and choose the breaks of a whole paragraph at once: with one line length for every line, by a
// cubic badness over all break choices, or with one target width per line (the lines of a speech
// balloon), by a squared badness relative to each line's width.

#include "renderer/text/shaped_segment.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovana::renderer::layout {

enum class Hyphenation : std::uint8_t { kOff = 0, kAuto = 1, kOn = 2 };

// One segment as the breakers see it.
struct BreakItem {
  float width = 0;     // advance along the line, trailing white space included
  float trailing = 0;  // advance of the trailing white space, dropped when a line ends here
  float hyphen = 0;    // hyphen added when a line ends here; 0 when this is no hyphenation point
  float penalty = 0;   // cost of ending a line here
  bool mandatory = false;  // a hard break follows
};

BreakItem break_item(const ShapedSegment& segment);

// The width and place of one line.
struct LineProfile {
  float width = 0;   // target width
  float offset = 0;  // along-line distance of the line's centre from the balloon box's centre
  // Across-line position of the baseline in box coordinates: y from the box top for horizontal
  // text, x from the box left for vertical text.
  float baseline = 0;
  friend bool operator==(const LineProfile&, const LineProfile&) = default;
};

struct LineBreakResult {
  std::vector<std::size_t> breaks;  // item count at the end of each line, ascending
  // One per line; empty when the lines have no place of their own and are stacked one line
  // height apart.
  std::vector<LineProfile> profiles;
  float cost = 0;
  bool overflow = false;
};

// The width of the line made of items [start, end): the trailing white space of its last item is
// dropped, and that item's hyphen added unless it is the last item of all.
float line_width(std::span<const BreakItem> items, std::size_t start, std::size_t end);

// Every line measured against line_length. A line may overrun it by its last item, at a steep
// price, so that a word longer than the line still gets a line of its own; no line goes past a
// hard break. Every line's profile is (line_length, 0, 0).
LineBreakResult optimal_uniform_line_breaks(std::span<const BreakItem> items, float line_length,
                                            bool allow_hyphenation);

// Exactly one line per profile, each measured against its profile's width; none when the items
// cannot fill that many lines.
std::optional<LineBreakResult> exact_profiled_line_breaks(std::span<const BreakItem> items,
                                                          std::span<const LineProfile> profiles,
                                                          bool allow_hyphenation);

// The breaks of a paragraph outside balloons. A line length that is not a positive finite
// number leaves the paragraph on one line. With kAuto hyphenation is tried only when the text
// overflows without it.
LineBreakResult paragraph_line_breaks(std::span<const BreakItem> items, float line_length,
                                      Hyphenation hyphenation);

// The across-line position of each line's baseline: the profile's when the result has profiles,
// else first + i × step for line i (a negative step stacks columns from right to left).
std::vector<float> line_baselines(const LineBreakResult& result, float first, float step);

}  // namespace tovana::renderer::layout
