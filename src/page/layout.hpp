#pragma once
// The lettering plan of a page: where its texts are, which bubble each sits in, whether it is a
// sound effect, in reading order.
//
// Detected boxes are cleaned of duplicates and overlaps, smallest first; a box straddling
// bubbles is cut down to the ink inside each; on request, bubbles with ink but no box get a box
// of their own; the boxes are put in reading order by row bands and each is tied to the smallest
// bubble that holds it; boxes sharing a bubble become one text, and free-standing boxes side by
// side like columns of vertical writing become one text.

#include "page/bubble.hpp"
#include "page/types.hpp"

#include <span>

namespace tovana::page::layout {

// `boxes` are the detector's text boxes; `bubbles`, `sfx` and `glyphs` the segmentation's polygons
// in page pixels; `grey` the page as 8-bit luma. `find_missed` gives bubbles that hold ink but no
// box a text of their own. Only reads its inputs.
PageLayout plan(std::span<const Box> boxes, std::span<const Polygon> bubbles,
                std::span<const Polygon> sfx, std::span<const Polygon> glyphs, const Grey8& grey,
                bool right_to_left, bool find_missed);

// The height of one reading-order band: half the median box height, at least 1. `boxes` is not
// empty.
float row_band(std::span<const Box> boxes);

}  // namespace tovana::page::layout
