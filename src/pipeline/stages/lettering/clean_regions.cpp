/*
 * Gathers from the scene snapshot what the cleaner needs about one page's text regions: their
 * boxes, scope, translation state, hidden state, hand-drawn outlines and the role of the text read
 * from them. Every region lookup goes through regions_of_kind, which walks the page's descendants
 * and keeps those with a Region of the wanted kind, a Geometry and a box. translated_regions and
 * off_regions read the layers of the page's text group in the input's language and reach the text
 * regions through recognized-from relations, whose sources are the layers' contents. Regions::of
 * runs text_regions, then cleaner_regions, then the grey conversion and the settings read; any
 * lookup error is returned as it is.
 */
#include "pipeline/stages/lettering/clean_regions.hpp"

#include "base/try.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/stages/detection/collect.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "pipeline/stages/reading/read_output.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace tovana::pipeline::stages::service::clean {
namespace {

// The page's analysis regions of one kind with their boxes, each entity passed through `keep`
// first.
template <class Keep>
tl::expected<std::vector<TextRegion>, ErrorChain> regions_of_kind(const StageInput& input,
                                                                  std::string_view kind,
                                                                  Keep keep) {
  const scene::Snapshot& snapshot = input.snapshot;
  // Every descendant is checked, not only direct children, and the order of this list is the order
  // of the result.
  const std::vector<scene::EntityId> below = TRY(snapshot.descendants(input.page));
  std::vector<TextRegion> found;
  for (const scene::EntityId& entity : below) {
    // keep runs before the kind test, so it is asked about every descendant, and an error from it
    // ends the walk.
    const bool kept = TRY(keep(entity));
    if (!kept) continue;
    const std::optional<scene::Region> region = TRY(snapshot.component<scene::Region>(entity));
    if (!region || region->kind.text() != kind) continue;
    const std::optional<scene::Geometry> geometry =
        TRY(snapshot.component<scene::Geometry>(entity));
    if (!geometry) continue;
    const std::optional<RegionBox> box = region_box(*geometry);
    if (!box) continue;
    found.emplace_back(entity, *box);
  }
  return found;
}

// ASCII white space only; the empty string counts as blank, since all_of holds over no characters.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// The layers of the page's text group in the input's edition; none without that group.
tl::expected<std::vector<scene::TextLayerRef>, ErrorChain> edition_layers(const StageInput& input) {
  // A language that does not make a valid tag is an error, not an empty result.
  const scene::LanguageTag language = TRY(scene::LanguageTag::create(input.language));
  const scene::PageRef page = TRY(input.snapshot.page(input.page));
  const std::optional<scene::GroupRef> group = TRY(page.text_group(language));
  // Without a text group for this language no region is translated and none is off.
  if (!group) return std::vector<scene::TextLayerRef>{};
  return group->text_layers();
}

// The role of the text first read from the region, without the role prefix; none when that text
// has no role or a role outside the prefix.
tl::expected<std::optional<std::string>, ErrorChain> role_of(const scene::Snapshot& snapshot,
                                                             const scene::EntityId& region) {
  // The loop returns on its first pass either way, so only the first recognized-from relation
  // decides the role.
  for (const scene::RelationRef relation :
       snapshot.relations_to_as(scene::semantics::kRecognizedFrom, region)) {
    const std::optional<scene::TextRole> role =
        TRY(snapshot.component<scene::TextRole>(relation.value().source));
    if (!role || !role->role.starts_with(read::kRolePrefix)) return std::nullopt;
    return role->role.substr(read::kRolePrefix.size());
  }
  return std::nullopt;
}

tl::expected<std::vector<::tovana::page::clean::Region>, ErrorChain> cleaner_regions(
    const StageInput& input, const std::vector<TextRegion>& text) {
  // Both sets are built once for the page, each gathering the text regions and edition layers
  // again on its own.
  const std::set<scene::EntityId> translated = TRY(translated_regions(input));
  const std::set<scene::EntityId> off = TRY(off_regions(input));
  std::vector<::tovana::page::clean::Region> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto& [entity, box] = text[i];
    ::tovana::page::clean::Region region;
    region.manual = TRY(outline::is_manual(input.snapshot, entity));
    region.translated = translated.contains(entity);
    // A translated region whose contents are all hidden is still left.
    region.leave = off.contains(entity) || (!region.translated && !region.manual);
    region.kind = TRY(role_of(input.snapshot, entity));
    // index is the position in text, so each output region matches text[index].
    region.index = i;
    region.area = box;
    out.push_back(std::move(region));
  }
  return out;
}

}  // namespace

std::optional<RegionBox> region_box(const scene::Geometry& geometry) {
  const std::optional<std::array<double, 4>> b = stages::collect::point_bounds(geometry.points);
  if (!b) return std::nullopt;
  return RegionBox{static_cast<float>((*b)[0]), static_cast<float>((*b)[1]),
                   static_cast<float>((*b)[2]), static_cast<float>((*b)[3])};
}

tl::expected<std::vector<TextRegion>, ErrorChain> text_regions(const StageInput& input) {
  // in_scope yields an expected bool, so a failing scope check ends the walk with its error.
  return regions_of_kind(input, scene::RegionKind::kText,
                         [&](const scene::EntityId& entity) { return in_scope(input, entity); });
}

tl::expected<std::vector<RegionBox>, ErrorChain> panel_regions(const StageInput& input) {
  // Panels ignore the scope: this keep test accepts every entity, and the ids are dropped after
  // the walk.
  const std::vector<TextRegion> panels =
      TRY(regions_of_kind(input, scene::RegionKind::kPanel, [](const scene::EntityId&) {
        return tl::expected<bool, ErrorChain>(true);
      }));
  std::vector<RegionBox> boxes;
  boxes.reserve(panels.size());
  for (const auto& [entity, box] : panels)
    boxes.push_back(box);
  return boxes;
}

tl::expected<std::set<scene::EntityId>, ErrorChain> translated_regions(const StageInput& input) {
  const std::vector<scene::TextLayerRef> layers = TRY(edition_layers(input));
  std::set<scene::EntityId> contents;
  for (const scene::TextLayerRef& layer : layers) {
    const std::optional<scene::Translation> translation = TRY(layer.translation());
    if (!translation || blank(translation->text.value)) continue;
    const scene::TextContentRef content = TRY(layer.content());
    contents.insert(content.id());
  }
  const std::vector<TextRegion> text = TRY(text_regions(input));
  std::set<scene::EntityId> translated;
  for (const auto& [entity, box] : text) {
    // Any one recognized-from source among the translated contents is enough; the break stops at
    // the first.
    for (const scene::RelationRef relation :
         input.snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity)) {
      if (contents.contains(relation.value().source)) {
        translated.insert(entity);
        break;
      }
    }
  }
  return translated;
}

tl::expected<std::set<scene::EntityId>, ErrorChain> off_regions(const StageInput& input) {
  const std::vector<scene::TextLayerRef> layers = TRY(edition_layers(input));
  // Per content: whether every layer of it seen so far is hidden.
  std::map<scene::EntityId, bool> all_off;
  for (const scene::TextLayerRef& layer : layers) {
    const std::optional<scene::Visibility> visibility =
        TRY(input.snapshot.component<scene::Visibility>(layer.id()));
    // A layer without a Visibility component counts as shown, so its content is not off.
    const bool off = visibility && !visibility->visible;
    const scene::TextContentRef content = TRY(layer.content());
    // The first layer of a content enters it as true and each later layer can only clear it:
    // hidden then hidden stays true, hidden then shown becomes false.
    auto [at, first] = all_off.try_emplace(content.id(), true);
    at->second = at->second && off;
  }
  const std::vector<TextRegion> text = TRY(text_regions(input));
  std::set<scene::EntityId> off;
  for (const auto& [entity, box] : text) {
    bool read_into_any = false;
    bool every_off = true;
    for (const scene::RelationRef relation :
         input.snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity)) {
      read_into_any = true;
      // A source with no layer in the edition is absent from the map and, like a source with a
      // shown layer, keeps the region from being off.
      const auto found = all_off.find(relation.value().source);
      if (found == all_off.end() || !found->second) {
        every_off = false;
        break;
      }
    }
    // read_into_any is needed because every_off stays true for a region with no relation at all.
    if (read_into_any && every_off) off.insert(entity);
  }
  return off;
}

runtime::Task<tl::expected<Regions, ErrorChain>> Regions::of(const StageInput& input,
                                                             const resize::AnyImage& source) {
  // The coroutine checks each result by hand; text is kept so that regions and text_regions line
  // up by index.
  auto text = clean::text_regions(input);
  if (!text) co_return tl::make_unexpected(std::move(text).error());
  auto regions = cleaner_regions(input, *text);
  if (!regions) co_return tl::make_unexpected(std::move(regions).error());
  resize::Grey8 grey = pixels::to_grey8(source);
  bool clean_sound_effects = true;
  // Without an installed context no settings are read and sound effects stay cleaned.
  if (std::shared_ptr<TovanaContext> context = TovanaContext::installed()) {
    const TovanaSettings settings = co_await context->settings();
    clean_sound_effects = !settings.keep_sound_effects;
  }
  co_return Regions(*std::move(regions), *std::move(text), std::move(grey), clean_sound_effects);
}

}  // namespace tovana::pipeline::stages::service::clean
