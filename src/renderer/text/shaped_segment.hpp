#pragma once
// One break segment of a layout, shaped and measured at one font size: its glyph runs (one per
// stretch of one bidi level and face), its width along the line, its trailing white space, the
// hyphen to show when a line ends inside its word, and the cost of ending a line after it. The
// line breakers read the numbers; line assembly takes the runs.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/fonts/font.hpp"
#include "renderer/text/break_marks.hpp"
#include "renderer/text/segment.hpp"
#include "renderer/text/shape.hpp"

#include <hb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::renderer::layout {

// A shaped run with the bidi level of the text it was shaped from. Glyph clusters are byte
// offsets into the whole layout text.
struct LineRun {
  std::vector<shape::ShapedGlyph> glyphs;
  float x_advance = 0;
  float y_advance = 0;
  std::uint8_t level = 0;
};

// The hyphen added when a line ends after a segment that ends inside a word.
struct ShapedBreakSuffix {
  std::vector<LineRun> runs;
  float width = 0;  // sum of the absolute x advances of the runs
};

struct ShapedSegment {
  std::vector<LineRun> runs;  // logical order
  std::optional<ShapedBreakSuffix> suffix;
  std::size_t start = 0, end = 0, next = 0;
  std::size_t content_end = 0;  // end of the segment text without trailing white space
  float width = 0;              // along the line: x for horizontal text, y for vertical
  float trailing = 0;           // the part of width from glyphs at or after content_end
  float penalty = 0;            // cost of a line break after the segment
  bool mandatory = false;
};

// What a layout at one size shapes its segments with.
struct SegmentShaping {
  std::span<const Font* const> faces;  // the primary first
  float size = 16;
  // The layout's OpenType features; vertical layouts include vert and vrt2.
  std::vector<hb_feature_t> features;
  std::optional<hb_script_t> script;  // that of the whole text
  bool vertical = false;
  float letter_spacing = 0;
  float word_spacing = 0;
  bool center_punctuation = false;
  bool cjk_marks = false;
  bool balloon = false;  // break penalties are charged only inside balloons
};

// A segment shaped in font units, before anything that depends on the size: finishing it at a
// size gives exactly what shaping it at that size gives, so a size search shapes each segment
// once.
struct UnscaledSegment {
  struct Stretch {
    std::size_t start = 0, end = 0;  // a stretch of one bidi level
    std::uint8_t level = 0;
    std::optional<SubstitutedText> copy;  // what was shaped in its place
    std::vector<shape::ShapedRun> runs;   // clusters relative to the shaped text
  };
  segment::LineSegment segment;
  std::vector<Stretch> stretches;
  std::vector<shape::ShapedRun> suffix;  // the hyphen of a hyphenation point
  std::uint8_t suffix_level = 0;
  struct FaceUnits {
    const Font* face = nullptr;
    unsigned units_per_em = 0;
  };
  std::vector<FaceUnits> units;  // of every face used
  float penalty = 0;             // of a line break after the segment
};

// The width of the segment without its trailing white space at size 1 (its break item's width
// less its trailing part), from the advances finish_segment scales, summed in double: the width
// at any size is this times the size, up to the rounding of the float sums. For horizontal text
// without letter or word spacing, emphasis marks or centred punctuation, which change advances.
double content_width_per_size(std::string_view text, const UnscaledSegment& segment);

// The size and spacing settings of `shaping` are not used here.
expected<UnscaledSegment, Failure> shape_segment_unscaled(std::string_view text,
                                                          std::span<const std::uint8_t> levels,
                                                          const segment::LineSegment& segment,
                                                          const SegmentShaping& shaping);
ShapedSegment finish_segment(std::string_view text, const UnscaledSegment& unscaled,
                             const SegmentShaping& shaping);

// Shapes and measures the segment of text; levels holds the bidi level of every byte of text.
expected<ShapedSegment, Failure> shape_segment(std::string_view text,
                                               std::span<const std::uint8_t> levels,
                                               const segment::LineSegment& segment,
                                               const SegmentShaping& shaping);

}  // namespace tovana::renderer::layout
