#pragma once
// Page lettering: which detected text regions receive their translation, where on the page each
// is set, and in which style. Each text of the page's lettering plan is matched to the first
// cleaning region that it overlaps by an intersection over union of at least 0.9; its lettering
// box starts from the text (reaching at least 15% and never nearer than 6% of the balloon's size
// to the balloon's edge), and is cut away from the other texts of the page and from the boxes
// lettered before it, never losing the part where box and text meet. The style is the column
// lettering of the page's lettering set where it letters the region as columns, and otherwise is
// derived from the page under the box.
//
// `letter` asks the processing stages for two things through LetterServices: a region's source
// text, and the column lettering of a region.

#include "base/try.hpp"
#include "page/clean.hpp"
#include "page/imaging.hpp"
#include "page/typography.hpp"
#include "scene/components/provenance.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::page::typeset {

// One translation of a region.
template <class Id>
struct Translated {
  std::string text;
  Id id;
};

// The lettering boxes of one page in the making.
class Placer {
 public:
  // Every text's area is an obstacle for the others.
  explicit Placer(std::span<const LayoutText> texts);

  // The lettering box of `text`, recorded as placed. text.bubble must index `bubbles`.
  Box place(const LayoutText& text, std::span<const Polygon> bubbles);

  const std::vector<Box>& blocked() const { return blocked_; }
  const std::vector<Box>& placed() const { return placed_; }

 private:
  std::vector<Box> blocked_;
  std::vector<Box> placed_;
};

// `candidate` moved clear of `obstacle` on the side that keeps the most of it (right, left, below,
// above; of equal ones the later), as long as it still holds `keep`; unchanged when the two do
// not overlap (touching is no overlap); none when no side keeps `keep`.
std::optional<Box> cut_away(const Box& candidate, const Box& obstacle, const Box& keep);

// The style derived from the page under the box: white text with a black outline on a dark
// ground (mean grey below 110), black text otherwise, outlined in white outside a balloon; half
// the box height as size, from 14 to 90; line height 1.15, centred, horizontal, fitted.
Typography typography(const Grey8& grey, const Box& box, bool in_bubble, std::string_view font,
                      std::uint16_t weight);

struct LetterInputs {
  const Rgb8& page;
  const PageLayout& layout;
  // Indexed by a region's `index`.
  std::span<const scene::EntityId> region_entities;
  std::span<const clean::Region> regions;
  // One list per entry of `regions`, in the same order.
  std::span<const std::vector<Translated<scene::EntityId>>> translations;
  // The indexes of the regions that the page's lettering set letters as columns.
  const std::set<std::uint64_t>& column_regions;
  std::string_view font;
  std::uint16_t weight = 700;
  bool letter_sound_effects = false;
};

// The column lettering of a region: its style and, when it has them, its column settings (whose
// shape belongs to the processing stages; letter only passes them on).
template <class Settings>
struct ColumnLettering {
  scene::Typography typography;
  std::optional<Settings> columns;
};

template <class Settings>
struct LetterServices {
  // The region's source text, trimmed; empty when it has none.
  std::function<scene::Result<std::string>(const scene::EntityId& region)> source_text;
  // The column lettering of a region; none when the set does not letter it as columns. Takes the
  // page as grey, the region's entity and area, the text of its first translation, its source
  // text, the origin to stamp and the areas of every other region.
  std::function<std::optional<ColumnLettering<Settings>>(
      const Grey8& grey, const scene::EntityId& region, const Box& area,
      std::string_view translation, std::string_view source, scene::Origin origin,
      std::span<const Box> others)>
      as_set;
  scene::Origin origin;
};

struct Placement {
  scene::EntityId translation;
  Typography typography;
  Box box;
};

template <class Settings>
struct LetterOutput {
  // In lettering order, a region's translations in their order.
  std::vector<Placement> placements;
  // By the first translation of each region lettered as columns.
  std::vector<std::pair<scene::EntityId, Settings>> column_settings;
  // The translations of regions that matched no layout text, left alone or not.
  std::vector<scene::EntityId> unplaced;
};

namespace detail {
// The first region (its position in `regions`) that the text matches.
std::optional<std::size_t> region_of(const LayoutText& text,
                                     std::span<const clean::Region> regions);
// Whether the text matched to `region` is lettered.
bool lettered(const LetterInputs& in, const LayoutText& text, const clean::Region& region);
// The areas of every region whose index is not `index`, in region order.
std::vector<Box> other_areas(std::span<const clean::Region> regions, std::uint64_t index);
// The translations of regions that are not left alone and match no layout text.
std::vector<scene::EntityId> unplaced(const LetterInputs& in);
}  // namespace detail

// The placements, column settings and unplaced translations of one page; the error of
// source_text, which ends the call.
template <class Settings>
scene::Result<LetterOutput<Settings>> letter(const LetterInputs& in,
                                             const LetterServices<Settings>& services) {
  const Grey8 grey = to_grey(in.page);
  Placer placer(in.layout.texts);
  LetterOutput<Settings> out;
  for (const LayoutText& text : in.layout.texts) {
    const std::optional<std::size_t> at = detail::region_of(text, in.regions);
    if (!at) continue;
    const clean::Region& region = in.regions[*at];
    if (!detail::lettered(in, text, region)) continue;
    const auto& translations = in.translations[*at];
    if (translations.empty()) continue;
    // Reserved even for a region left alone, so later texts keep clear of it.
    const Box box = placer.place(text, in.layout.bubbles);
    if (region.leave) continue;

    TOVANA_ASSERT(region.index < in.region_entities.size());
    const scene::EntityId& entity = in.region_entities[region.index];
    std::string source = TRY(services.source_text(entity));
    const std::vector<Box> others = detail::other_areas(in.regions, region.index);
    std::optional<ColumnLettering<Settings>> columns = services.as_set(
        grey, entity, region.area, translations.front().text, source, services.origin, others);
    Typography style;
    if (columns) {
      style = Typography::from_scene(columns->typography);
      if (columns->columns)
        out.column_settings.emplace_back(translations.front().id, std::move(*columns->columns));
    } else {
      style = typography(grey, box, text.bubble.has_value(), in.font, in.weight);
    }
    for (const auto& t : translations)
      out.placements.push_back({t.id, style, box});
  }
  out.unplaced = detail::unplaced(in);
  return out;
}

}  // namespace tovana::page::typeset
