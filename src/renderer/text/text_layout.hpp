#pragma once
// The layout of one text node: positioned glyph lines for a string in a primary face with
// fallbacks. Horizontal text is set in lines stacked downwards; vertical text in top-to-bottom
// columns placed from right to left. Without a fixed size, run() searches the largest size at
// which the text fits its limits; inside a speech balloon the lines follow its outline.
//
//   TextLayout layout;
//   layout.font = &face;
//   layout.max_width = 300;
//   auto block = TRY(layout.run("Hello there"));
//
// Lengths are layout units (the unit of the font size), y downwards. A layout borrows its faces
// and balloon and changes nothing outside its result, so layouts may run on any thread at once.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/fonts/font.hpp"
#include "renderer/text/comic_balloon.hpp"
#include "renderer/text/hyphenation.hpp"
#include "renderer/text/line_breaks.hpp"
#include "renderer/text/shape.hpp"
#include "renderer/text/shaped_segment.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::renderer::layout {

// Start and end are the physical left and right of horizontal text and the top and bottom of each
// vertical column. The values are the stored alignment bytes.
enum class TextAlignment : std::uint8_t { kStart = 0, kCenter = 1, kEnd = 2, kJustify = 3 };

struct LayoutLine {
  std::vector<shape::ShapedGlyph> glyphs;  // visual order
  std::size_t start = 0;                   // where the line's text begins
  std::size_t end = 0;                     // where its trailing white space begins
  // The pen of the line's first glyph in block coordinates.
  float x = 0;
  float y = 0;
  float advance = 0;  // length along the line
};

struct LayoutRun {
  std::vector<LayoutLine> lines;  // logical order
  // The block: the ink with a margin of 1 on every side; 0 by 0 without ink.
  float width = 0;
  float height = 0;
  float font_size = 0;
  // With a balloon the block belongs with its centre at the balloon box's centre moved by this.
  float offset_x = 0;
  float offset_y = 0;
  bool overflow = false;
};

// The profile of one laid-out line, and whether the breaker placed the line itself (a balloon
// line) or left it to be stacked a line height after the one before.
struct LineSlot {
  LineProfile profile;
  bool placed = false;
};

// min x, min y, max x, max y, y downwards.
using InkRect = std::array<float, 4>;

struct TextLayout {
  std::optional<ComicBalloon> balloon;
  float inset = 0;  // kept from every side of the balloon box; used only with a balloon
  std::optional<float> font_size;  // fixed: no search
  std::optional<float> min_font_size;
  std::optional<float> max_font_size;
  std::optional<float> max_width;    // the line length of horizontal text
  std::optional<float> max_height;   // the line length of vertical text
  std::optional<float> line_height;  // a multiple of the size
  const Font* font = nullptr;        // its metrics give ascent, descent and leading
  std::vector<const Font*> fallback_fonts;
  float letter_spacing = 0;
  float letter_spacing_em = 0;  // a multiple of the size, added to letter_spacing
  float word_spacing = 0;
  bool vertical = false;
  bool center_punctuation = false;
  bool cjk_marks = false;
  Hyphenation hyphenation = Hyphenation::kOff;
  std::optional<TextAlignment> alignment;  // absent is start
  std::uint8_t hyphenation_language = hyphenation::kNone;

  // Layout at font_size, or the largest size between the limits at which the text fits.
  expected<LayoutRun, Failure> run(std::string_view text) const;
  expected<LayoutRun, Failure> run_with_size(std::string_view text, float size) const;

  // Breaks one paragraph (all the text in a balloon) into lines appended to `lines`, with one
  // slot per line, and moves `cursor` past it. True when the paragraph overflows.
  bool append_balanced_segment_lines(std::span<const ShapedSegment> segments, std::size_t& cursor,
                                     std::size_t text_end, bool hard_break_at_end,
                                     std::vector<LayoutLine>& lines, std::vector<LineSlot>& slots,
                                     float line_length, float line_height, float above, float below,
                                     float inset) const;

  // Puts the runs in display order and appends them as one line, unless there is nothing to show
  // and `force` is clear.
  static void push_layout_line(bool vertical, std::vector<LineRun> runs, std::size_t start,
                               std::size_t end, const ShapedBreakSuffix* suffix, bool force,
                               std::vector<LayoutLine>& lines);

  // The ink of the lines at their positions; none when no glyph has ink.
  static std::optional<InkRect> ink_bounds(std::span<const LayoutLine> lines, float font_size);

 private:
  // What does not depend on the size: the segments shaped in font units, the bidi levels and the
  // glyph extents read so far. A size search prepares once and lays out at every size from it.
  struct Prepared;
  expected<std::shared_ptr<Prepared>, Failure> prepare(std::string_view text) const;
  // With `probe`, a layout whose lines overflow the balloon ends as soon as that is known and
  // returns nothing but its size and the overflow: a search only asks such a layout whether it
  // fits.
  expected<LayoutRun, Failure> run_prepared(std::string_view text, Prepared& prepared, float size,
                                            bool probe = false) const;
  // The lines of one paragraph broken as `result` says, as append_balanced_segment_lines.
  void append_broken_lines(std::span<const ShapedSegment> segments, const LineBreakResult& result,
                           std::size_t& cursor, std::size_t text_end, bool hard_break_at_end,
                           std::vector<LayoutLine>& lines, std::vector<LineSlot>& slots,
                           float line_length) const;
};

// How far a line whose ink runs from min to max along its direction moves in a block whose
// lines span `span` (the widest ink plus a margin of 1 at each end).
float alignment_move(TextAlignment alignment, float span, float min, float max);

}  // namespace tovana::renderer::layout
