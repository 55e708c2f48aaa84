#pragma once
// The search for the largest font size at which a text fits its limits. The searches see a
// layout only through a function that lays the text out at one size, so they bound the work
// whatever a layout costs: at most 2 + 16 layouts in a plain box, 9 + 10 in a balloon.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/text/text_layout.hpp"

#include <functional>
#include <optional>

namespace tovana::renderer::layout {

using LayoutAtSize = std::function<expected<LayoutRun, Failure>(float size)>;

struct SizeRange {
  float min = 0;
  float max = 0;
};

// max is max_font_size (at least 0.5), or 300; min is min_font_size (at least 0.5, at most max),
// or the smaller of max and 1.
SizeRange size_range(std::optional<float> min_font_size, std::optional<float> max_font_size);

// No overflow, and the block within the limits (an absent limit is unbounded).
bool layout_fits(const LayoutRun& run, std::optional<float> max_width,
                 std::optional<float> max_height);

// The layout at max when it fits, else at min when that does not fit (it reports the overflow),
// else the best of a bisection between them.
expected<LayoutRun, Failure> search_box_size(SizeRange range, std::optional<float> max_width,
                                             std::optional<float> max_height,
                                             const LayoutAtSize& layout_at);

// Nine probes from max down to min in equal steps; the first that fits is refined by bisection
// towards the probe before it. None when no probe fits.
expected<std::optional<LayoutRun>, Failure> search_balloon_size(SizeRange range,
                                                                std::optional<float> max_width,
                                                                std::optional<float> max_height,
                                                                const LayoutAtSize& layout_at);

}  // namespace tovana::renderer::layout
