#pragma once
// What the page library does with a bubble polygon of the segmentation: its inside away from the
// outline, whether that inside is dark, the white fill that erases lettering inside a balloon,
// and the sound-effect test of a layout text.
//
// Greys are bucketed by g >> 5; a set of greys is dark when the fullest of buckets 0-3 holds
// strictly more than the fullest of buckets 4-7 (ties and empty sets are light).

#include "page/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::page::layout {

// The polygon's inside over `rect`, 4 pixels away from its outline; result pixel (i, j) is page
// pixel (rect.x0 + i, rect.y0 + j). The rectangle's edges are not outline: a polygon reaching
// past them is eroded only where its outline lies inside the 6-pixel margin around rect.
Mask bubble_inside(const Polygon& polygon, const PixelRect& rect);

struct Eroded {
  Mask mask;
  // Page position of the mask's pixel (0, 0).
  std::int64_t origin_x = 0;
  std::int64_t origin_y = 0;
};

// The polygon's inside over its bounding box plus k + 2 pixels, eroded by k, for a page of
// width x height whose outside counts as inside (a bubble cut by the page edge keeps its inside
// up to that edge). The canvas is clipped to the page plus that margin, so a polygon reaching far
// off the page costs no more than the page. The polygon has at least one point.
Eroded eroded(const Polygon& polygon, std::uint32_t width, std::uint32_t height, std::uint8_t k);

// Whether the bubble's inside (bubble_inside over its pixel bounds) is mostly dark.
bool ground(const Polygon& polygon, const Grey8& grey);

// The same test over the page pixels of a box, clipped to the page.
bool ground_in(const Box& box, const Grey8& grey);

// Paints the inside of a speech balloon with its paper colour, erasing the lettering while the
// border, its tail and art reaching into the balloon stay; a stroke joined to the border that
// also touches `text` is erased within `grown` (lettering that touches the border). Returns the
// painted pixels in the order painted.
std::vector<PixelPoint> fill_bubble(Rgb8& image, const Polygon& bubble, const PixelRect& text,
                                    const PixelRect& grown);

// Whether a layout text is a sound effect. A bubble hardly larger than its text (under 1.6 times
// the text's area) outlines a sound effect; a given, non-empty kind decides first and only "sfx"
// can make it one. text.bubble must index `bubbles`.
bool is_sfx(const LayoutText& text, std::span<const Polygon> bubbles,
            std::optional<std::string_view> kind);

// The grey-bucket darkness rule over counts of the 8 buckets.
bool dark_buckets(std::span<const std::uint64_t, 8> buckets);

}  // namespace tovana::page::layout
