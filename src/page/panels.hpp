#pragma once
// Panels of a comic page from its pixels alone, and the reading order of panels and of the text
// regions in them: first by the panel that holds a text, panels in reading order, then by the
// text's place inside the panel. Right-to-left reading (manga) orders rows from the right.

#include "page/types.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tovana::page::panels {

// Panel boxes of a grey page, found on a quarter-size copy both on white gutters and on black
// ones, whichever finds more (white on a tie). Pages of 11 pixels or less on a side have none.
std::vector<Box> panels(const Grey8& page);

// The panel indexes in reading order: rows of panels by their tops, then across each row.
std::vector<std::size_t> panel_order(std::span<const Box> panels, bool right_to_left);

// The text box indexes in reading order: by the rank of the panel holding each box's centre (or
// the nearest panel), then in rows of half the median box height across the page.
std::vector<std::size_t> panels_first(std::span<const Box> texts, std::span<const Box> panels,
                                      bool right_to_left);

}  // namespace tovana::page::panels
