/*
 * Gathers, for each text region, the trimmed translations of the layers that present content
 * recognised from it, and hands them with the cleaned page and the layout to page analysis's
 * typesetting. The typesetting calls back here for a region's source text and for its measured
 * lettering, which `Lettering::as_set` gives only for a region this run cleaned on a page with a
 * text-free image of the page's size. Translations are tied to regions by their position in the
 * region list. That lets a measured column set replace the box of every placement from its region,
 * and lets unplaced translations be noted once per region.
 */
#include "pipeline/stages/lettering/lettering.hpp"

#include "base/try.hpp"
#include "page/typeset.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/context/unicode_text.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <map>

namespace tovana::pipeline::stages::service::clean {
namespace {

namespace typeset = ::tovana::page::typeset;
using Translated = typeset::Translated<scene::EntityId>;

// What page analysis passes on for a region lettered as its removed ink was set.
struct ColumnSet {
  // Carried back from the column layout: the replacement text (none keeps the translation) and the
  // measured box the region's layers fill.
  std::optional<std::string> text;
  RegionBox bounds;
};

// Scene errors stay scene errors here, since the placement's callback speaks them.
scene::Result<std::string> read_source_text(const scene::Snapshot& snapshot,
                                            const scene::EntityId& region) {
  // Relations are walked in the snapshot's order and the first content with non-blank trimmed
  // source text wins; content without a SourceText component or with only white space is passed
  // over, and a scene read error ends the search and is returned unchanged.
  for (const scene::RelationRef relation :
       snapshot.relations_to_as(scene::semantics::kRecognizedFrom, region)) {
    const std::optional<scene::SourceText> source =
        TRY(snapshot.component<scene::SourceText>(relation.value().source));
    if (!source) continue;
    const std::string_view text = unicode_text::trim(source->text.value);
    if (!text.empty()) return std::string(text);
  }
  // No content read from the region had text, which is an empty string rather than an error.
  return std::string();
}

// The layers of the page's text group in the edition, by the content each presents, in layer
// order.
tl::expected<std::map<scene::EntityId, std::vector<scene::TextLayerRef>>, ErrorChain>
layers_by_content(const StageInput& input) {
  // An edition without a text group on this page yields an empty map rather than an error, so
  // every region then gets an empty list of translations.
  const scene::LanguageTag language = TRY(scene::LanguageTag::create(input.language));
  const scene::PageRef page = TRY(input.snapshot.page(input.page));
  const std::optional<scene::GroupRef> group = TRY(page.text_group(language));
  std::map<scene::EntityId, std::vector<scene::TextLayerRef>> by_content;
  if (!group) return by_content;
  const std::vector<scene::TextLayerRef> layers = TRY(group->text_layers());
  // Layers are appended in the group's order, so a content presented by several layers keeps them
  // in layer order.
  for (const scene::TextLayerRef& layer : layers) {
    const scene::TextContentRef content = TRY(layer.content());
    by_content[content.id()].push_back(layer);
  }
  return by_content;
}

// One list per region in the same order as `regions`, so index i of the result belongs to
// regions[i]; the typesetting and `region_of` below rely on this alignment.
tl::expected<std::vector<std::vector<Translated>>, ErrorChain> translations_per_region(
    const StageInput& input, const std::vector<TextRegion>& regions) {
  const auto by_content = TRY(layers_by_content(input));
  std::vector<std::vector<Translated>> out;
  out.reserve(regions.size());
  for (const auto& [region, box] : regions) {
    std::vector<Translated> list;
    for (const scene::RelationRef relation :
         input.snapshot.relations_to_as(scene::semantics::kRecognizedFrom, region)) {
      // Content read from the region but presented by no layer of this edition adds nothing.
      const auto layers = by_content.find(relation.value().source);
      if (layers == by_content.end()) continue;
      for (const scene::TextLayerRef& layer : layers->second) {
        const std::optional<scene::Translation> translation = TRY(layer.translation());
        // Layers with no translation, or whose translation is blank after trimming, are left out,
        // so a region can end with an empty list.
        if (!translation) continue;
        const std::string_view text = unicode_text::trim(translation->text.value);
        if (text.empty()) continue;
        list.push_back(Translated{std::string(text), layer.id()});
      }
    }
    out.push_back(std::move(list));
  }
  return out;
}

}  // namespace

std::optional<RegionLettering> Lettering::as_set(
    const ::tovana::page::Grey8& grey, const scene::EntityId& region, const RegionBox& bounds,
    std::string_view translation, std::string_view source, const scene::Origin& origin,
    std::span<const RegionBox> others) const {
  // A region not cleaned this run, or a page without a text-free image, gets none and is left to
  // the general placement.
  if (!cleaned.contains(region) || !text_free) return std::nullopt;
  // Measuring against an image of another size would compare unrelated pixels.
  if (text_free->width() != page.width() || text_free->height() != page.height())
    return std::nullopt;
  // Around holds its own vectors, so the other regions' boxes are copied out of the span.
  const columns::Around around{panels, std::vector<RegionBox>(others.begin(), others.end())};
  return columns::as_set(page, *text_free, grey, bounds, translation, source, language, origin,
                         around);
}

tl::expected<std::string, ErrorChain> source_text(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& region) {
  std::string text = TRY(read_source_text(snapshot, region));
  return text;
}

tl::expected<LetteredPage, ErrorChain> typeset_page(const StageInput& input, const Regions& regions,
                                                    const ::tovana::page::PageLayout& layout,
                                                    const ::tovana::page::Rgb8& cleaned,
                                                    const scene::Origin& origin,
                                                    const Lettering& lettering) {
  // Only checks that the page is in the snapshot; a missing page ends the lettering before any
  // placement.
  TRY(input.snapshot.page(input.page));
  const std::vector<std::vector<Translated>> translations =
      TRY(translations_per_region(input, regions.text_regions));

  std::vector<scene::EntityId> entities;
  // Positions in regions.text_regions of the cleaned regions, aligned with `entities` and
  // `translations`.
  std::set<std::uint64_t> cleaned_indexes;
  for (std::size_t i = 0; i < regions.text_regions.size(); ++i) {
    const scene::EntityId& region = regions.text_regions[i].first;
    entities.push_back(region);
    if (lettering.cleaned.contains(region)) cleaned_indexes.insert(i);
  }
  const std::string font = lettering_font(input.language);

  const typeset::LetterInputs in{cleaned,
                                 layout,
                                 entities,
                                 regions.regions,
                                 translations,
                                 cleaned_indexes,
                                 font,
                                 700,
                                 regions.clean_sound_effects};
  typeset::LetterServices<ColumnSet> services;
  services.origin = origin;
  services.source_text = [&input](const scene::EntityId& region) {
    return read_source_text(input.snapshot, region);
  };
  services.as_set =
      [&lettering](
          const ::tovana::page::Grey8& grey, const scene::EntityId& region, const RegionBox& area,
          std::string_view translation, std::string_view source, scene::Origin stamp,
          std::span<const RegionBox> others) -> std::optional<typeset::ColumnLettering<ColumnSet>> {
    // Only adapts a RegionLettering to the typesetting's ColumnLettering: the typography moves
    // across and the replacement text and measured box travel in ColumnSet.
    std::optional<RegionLettering> set =
        lettering.as_set(grey, region, area, translation, source, stamp, others);
    if (!set) return std::nullopt;
    return typeset::ColumnLettering<ColumnSet>{std::move(set->typography),
                                               ColumnSet{std::move(set->text), set->bounds}};
  };
  auto placed = TRY(typeset::letter(in, services));

  // Which region each translation came from, by its position in the region list.
  std::map<scene::EntityId, std::size_t> region_of;
  // `emplace` keeps the first position a translation id is seen at, so a layer reached from two
  // regions belongs to the earlier one.
  for (std::size_t i = 0; i < translations.size(); ++i)
    for (const Translated& t : translations[i])
      region_of.emplace(t.id, i);

  // A region lettered as its removed ink was set fills the measured box, not its own placement.
  std::map<std::size_t, const ColumnSet*> measured;
  LetteredPage out;
  // The key is a translation id; when it is a known one its region gets this set, the first set
  // per region winning. The pointer refers into `placed`, which lives until the function returns.
  // Replacement text is recorded even when the id matches no region.
  for (const auto& [first, set] : placed.column_settings) {
    const auto at = region_of.find(first);
    if (at != region_of.end()) measured.emplace(at->second, &set);
    if (set.text) out.texts.emplace_back(first, *set.text);
  }
  // A placement from a region with a measured set takes that set's box while keeping its own
  // typography: if region 2 has a ColumnSet, every layer placed from region 2 fills
  // ColumnSet::bounds.
  for (const typeset::Placement& p : placed.placements) {
    RegionBox box = p.box;
    const auto at = region_of.find(p.translation);
    if (at != region_of.end()) {
      const auto set = measured.find(at->second);
      if (set != measured.end()) box = set->second->bounds;
    }
    out.layers.push_back(LetteredLayer{p.translation, columns::scene_typography(p.typography, origin), box});
  }

  // The placement names the translations it could not place; the note is about their region.
  std::set<std::size_t> noted;
  // `noted` gives one note per region: with three unplaced translations from region 1 the first
  // inserts 1 and notes it, and the other two find it present and skip; ids with no region are
  // skipped too.
  for (const scene::EntityId& translation : placed.unplaced) {
    const auto at = region_of.find(translation);
    if (at == region_of.end() || !noted.insert(at->second).second) continue;
    note_why(input.page, regions.text_regions[at->second].first, Reason::no_area, std::nullopt);
  }
  return out;
}

}  // namespace tovana::pipeline::stages::service::clean
