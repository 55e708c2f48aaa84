#pragma once
// The cleaner: removes the lettering of a page's text regions without a learned model.
//
// For each region `treat` decides how: leave it, paint its grown rectangle or its own rectangle
// with the dominant surrounding colour, paint the inside of its speech balloon, or restore it from
// the page's text-free image (the same page with its lettering removed), whose tones are matched
// to the page around the region first. `clean` applies the decisions region by region to a copy of
// the page, so each decision sees the fills before it, and lists what it could not clean well for
// the online redraw.

#include "page/types.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovana::page::clean {

// One text region as the cleaner and page lettering see it.
struct Region {
  // The kind label, for instance "sfx".
  std::optional<std::string> kind;
  // The region's position in the caller's list of region entities; results name regions by it.
  std::uint64_t index = 0;
  Box area;
  // Left alone: switched off, or neither translated nor drawn by hand.
  bool leave = false;
  // Drawn by hand rather than detected.
  bool manual = false;
  bool translated = false;
};

// The page with its lettering removed.
struct TextFree {
  // 8-bit RGB, normally of the page's size; another size is not used.
  Rgb8 image;
  // Where the image is valid; absent means everywhere.
  std::optional<std::vector<PixelRect>> areas;

  // Whether strictly more than half of the rectangle lies in the valid areas.
  bool covers(const PixelRect& rect) const;
};

// What the cleaner works on; every field is borrowed for the call.
struct CleanPage {
  const Rgb8& page;
  // Of the layout the cleaner reads the bubble polygons and each text's bubble, area and mark.
  const PageLayout& layout;
  std::span<const Region> regions;
  const TextFree* text_free = nullptr;
  bool clean_sound_effects = false;
};

enum class Method {
  kKeep,       // a sound effect that stays on the page
  kWhiteFill,  // the inside of the text's bubble is painted over
  kRestore,    // restored from the text-free image, or left for the online redraw
  kPlainFill,  // the region's rectangle is painted with its dominant colour
};

struct Leave {
  friend bool operator==(const Leave&, const Leave&) = default;
};
// The hand-drawn region's own rectangle is cleaned.
struct Manual {
  friend bool operator==(const Manual&, const Manual&) = default;
};
// The region's grown rectangle is painted with its dominant colour.
struct FillGrown {
  Box box;
  friend bool operator==(const FillGrown&, const FillGrown&) = default;
};
struct Clean {
  // The layout text that matched the region, or a stand-in with the region's area, no bubble and
  // no sound-effect mark. With kWhiteFill it always has a bubble.
  LayoutText text;
  Method method = Method::kRestore;
  friend bool operator==(const Clean&, const Clean&) = default;
};
using Treatment = std::variant<Leave, Manual, FillGrown, Clean>;

struct LeftRegion {
  std::uint64_t index = 0;
  // What to redraw.
  PixelRect rect;
  friend bool operator==(const LeftRegion&, const LeftRegion&) = default;
};

struct Cleaned {
  // The cleaned page.
  Rgb8 image;
  // 255 at every pixel that cleaning filled or pasted.
  Mask mask;
  // The regions not cleaned well enough, in region order.
  std::vector<LeftRegion> left;
  // The regions restored from the text-free image.
  std::set<std::uint64_t> matched;
  // How many rectangles were restored from the text-free image.
  std::size_t pasted = 0;
};

// The pixel rectangle of a box on a width x height page.
PixelRect inside(const Box& area, std::uint32_t width, std::uint32_t height);

// The margin by which `grown` widens a rectangle: 5% of its longer side, at least 8.
std::uint32_t grown_margin(const PixelRect& rect);
// The rectangle widened by its margin on every side, clipped to the page.
PixelRect grown(const PixelRect& rect, std::uint32_t width, std::uint32_t height);

// The region's kind, or "dialogue" for a translated region without one.
std::optional<std::string> kind_of(const Region& region);

// Whether a layout text belongs to a region: the intersection over union of their areas is at
// least 0.9.
bool matches(const Box& a, const Box& b);

// The decision for one region, looking at `image` (the page as cleaned so far).
Treatment treat(const CleanPage& input, const Region& region, const Rgb8& image);

// Maps the grey levels of the text-free image around `rect` onto the page's and writes the
// mapped text-free pixels of `rect` and 15 pixels around it into `work`.
void tone_match(Rgb8& work, const Rgb8& text_free, const Rgb8& page, const PixelRect& rect);

// Blends `work` into `target` over the rectangles with soft edges (6 pixels of growth, then a
// blur), leaving the pixels already marked in `mask`, and marks what it blends.
void paste_areas(const Rgb8& page, const Rgb8& work, std::span<const PixelRect> rects, Rgb8& target,
                 Mask& mask);

Cleaned clean(const CleanPage& input);

}  // namespace tovana::page::clean
