#pragma once
// Measuring the lettering that cleaning removed from a text region. Comparing the page with its
// text-free image gives the removed ink; from it `as_set` tells whether the source ran in
// vertical columns or in lines, the colour of the source lettering and whether it was outlined,
// and then lays the translation out: in vertical columns of its own for Simplified and
// Traditional Chinese, in a horizontal box beside the narrow columns for English, and otherwise
// in the region's own box with a size taken from the height of the removed ink.
//
// Pure computation on images and numbers; nothing here reads or writes the scene.

#include "page/types.hpp"
#include "page/typography.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/provenance.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline {

// The lettering of one cleaned region, as the page lettering sets it.
struct RegionLettering {
  scene::Typography typography;
  // Replaces the translation text when present.
  std::optional<std::string> text;
  // The box the lettering fills, in page pixels.
  page::Box bounds;
};

namespace columns {

// What lies around a region, as the caller knows it.
struct Around {
  // The page's panels, in scene order.
  std::vector<page::Box> panels;
  // The other text regions being lettered.
  std::vector<page::Box> others;
};

// The removed ink of one region over a crop of the page: the region's whole-pixel box grown by 8
// pixels and clamped to the page. Look-ups take page coordinates.
struct InkMask {
  page::Mask mask;
  // The crop's top left corner on the page.
  std::uint32_t cx0 = 0, cy0 = 0;
  // The region's whole-pixel box.
  page::PixelRect box;

  bool ink(std::uint32_t x, std::uint32_t y) const { return mask.at(x - cx0, y - cy0) != 0; }
};

// The p-th percentile of the values, interpolated linearly between the two nearest ranks after
// sorting in IEEE 754 total order. `values` must not be empty.
float percentile(std::span<const float> values, float p);

// The stretches of a profile above 0.35 of its 90th percentile, as half-open index pairs from
// left to right; a stretch starting fewer than 6 indices after the end of the one before it is
// joined to it, so the strokes of one glyph column make one run.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(std::span<const float> profile);

// Characters that are not Unicode white space.
std::size_t cells(std::string_view text);

// The luma of an RGB pixel, min(round(0.299 R + 0.587 G + 0.114 B), 255).
std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The region's whole-pixel box: each edge truncated and clamped to the page (NaN as 0).
page::PixelRect integer_box(const page::Box& bounds, std::uint32_t width, std::uint32_t height);

// The removed ink of the region; none when its whole-pixel box is empty. Both images have the
// same size.
std::optional<InkMask> ink_mask(const page::Rgb8& page, const page::Rgb8& text_free,
                                const page::Box& bounds);

// How the region's text ran: the column boxes from right to left when it ran in vertical
// columns, or the region's own box alone.
struct Split {
  std::vector<page::Box> boxes;
  bool split = false;
};
Split split(const std::optional<InkMask>& ink, const page::Box& bounds);

// The colour of the source lettering and its outline colour, none without an outline.
struct GlyphStyle {
  scene::Rgba colour{0, 0, 0, 255};
  std::optional<scene::Rgba> outline;

  friend bool operator==(const GlyphStyle&, const GlyphStyle&) = default;
};
// Judged from the removed pixels inside `boxes` that are dark or bright enough to be glyphs.
GlyphStyle glyph_style(const page::Rgb8& page, const page::Rgb8& text_free, const page::Box& bounds,
                       std::span<const page::Box> boxes);

// The lettering of a cleaned region. `page` and `text_free` are the page before cleaning and its
// text-free image, both RGB of the page's size; `grey` is the cleaned page, from which the
// default typography of a box is derived; `source` is the region's source text and `language`
// the target language tag. Never fails: a text-free image of another size measures nothing and
// letters the region in its own box, black without outline.
RegionLettering as_set(const page::Rgb8& page, const page::Rgb8& text_free, const page::Grey8& grey,
                       const page::Box& bounds, std::string_view translation,
                       std::string_view source, std::string_view language, scene::Origin origin,
                       const Around& around);

// A typography of page analysis in the scene's terms, with the origin of whoever writes it.
scene::Typography scene_typography(const page::Typography& typography, const scene::Origin& origin);

}  // namespace columns
}  // namespace tovana::pipeline
