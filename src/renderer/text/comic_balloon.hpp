#pragma once
// Lines that take the shape of a speech balloon. For a given line count the balloon's outline
// gives every line a width and a baseline so that the block of lines sits centred across the
// balloon and follows its edge; the paragraph is then broken into exactly that many lines, and
// the best line count is kept. When no line count works, the text is broken as usual at the
// balloon's inner width and reported as overflowing.

#include "renderer/text/bubble.hpp"
#include "renderer/text/line_breaks.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tovana::renderer::layout {

struct ComicBalloon {
  // In box coordinates: x to the right and y downwards from the box's top-left corner. Fewer
  // than three points stand for the ellipse inscribed in the box.
  std::vector<bubble::Point> outline;
  float width = 0;
  float height = 0;

  // The profile lists for `lines` lines (at most one list). Along is the line direction (x for
  // horizontal, y for vertical text); inset_along is kept from the outline at both ends of each
  // line, inset_across from the box (or the outline's extreme) before the first and after the
  // last line. above and below are the line's extents across from its baseline.
  std::vector<std::vector<LineProfile>> line_profile_candidates(bool vertical, std::size_t lines,
                                                                float line_height, float above,
                                                                float below, float inset_along,
                                                                float inset_across) const;
};

// The most lines of the given height that the balloon box holds across, capped at the item count
// and at 64; 0 when not even one line fits or the count is unbounded.
std::size_t max_balloon_lines(const ComicBalloon& balloon, bool vertical, std::size_t items,
                              float line_height, float above, float below, float inset);

// The breaks of all the text of a balloon. Of the line counts that work, one without overflow
// beats one with overflow, then fewer lines beat more, then the lower cost wins. The fallback
// (no line count works) carries no profiles: its lines are stacked one line height apart, and it
// always reports overflow.
LineBreakResult comic_line_breaks(std::span<const BreakItem> items, const ComicBalloon& balloon,
                                  bool vertical, float line_height, float above, float below,
                                  float inset, Hyphenation hyphenation);

// The result of comic_line_breaks when it has no overflow, else none. For a size search, which
// asks an overflowing layout nothing but that: it skips every line count and profile at which
// the text is wider than all the lines together, whatever the breaks, since those can only
// overflow.
// True only when comic_line_breaks must report overflow for `items` text items at least `least`
// wide together (trailing white space left out), set in lines of this height whose extents above
// and below the baseline are not negative, whatever those extents are: more lines than the box
// holds across at any thickness, each no wider than the balloon's widest chord, hold less than
// that. Needs nothing of the text but its width, so a size search can ask it before shaping the
// text at a size.
bool comic_lines_cannot_hold(const ComicBalloon& balloon, bool vertical, std::size_t items,
                             double least, float line_height, float inset);

std::optional<LineBreakResult> comic_line_breaks_that_fit(std::span<const BreakItem> items,
                                                          const ComicBalloon& balloon,
                                                          bool vertical, float line_height,
                                                          float above, float below, float inset,
                                                          Hyphenation hyphenation);

}  // namespace tovana::renderer::layout
