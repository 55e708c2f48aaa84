// The view records of the open project, built from one snapshot: the project record, a page with
// its layers and regions, and the page list's summaries. Nothing here changes the scene.

#include "app/project/project.hpp"

#include "app/interface/scene_result.hpp"
#include "app/project/page_summary_rules.hpp"
#include "base/panic.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/run/read.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/structure.hpp"
#include "scene/views.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

namespace tovana::app {

namespace {

// The sound-effect role as the reading stage writes it.
constexpr std::string_view kSoundEffectRole = "dev.tovana.text.sfx";

// Looks up one asset of an entity by role and returns only its blob id. An ill-formed role is an
// error, and a missing asset gives an empty optional.
tl::expected<std::optional<storage::BlobId>, Error> asset_blob(const scene::Snapshot& snapshot,
                                                               const scene::EntityId& entity,
                                                               std::string_view role) {
  const scene::AssetRole checked = TRY(lift(scene::AssetRole::create(role)));
  const std::optional<scene::Asset> asset = TRY(lift(snapshot.asset(entity, checked)));
  if (!asset) return std::optional<storage::BlobId>();
  return std::optional<storage::BlobId>(asset->blob);
}

// A page side in whole pixels, the fraction dropped. Stored sizes are finite and positive; the
// clamp only keeps the conversion defined.
std::uint32_t whole_pixels(double side) {
  // Example: 1200.7 becomes 1200; zero, negative values and NaN become 0; anything at or above the
  // uint32 maximum is clamped to that maximum.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (!(side > 0)) return 0;
  if (side >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(side);
}

// A missing Visibility component gives the view's default visibility.
project::LayerVisibility visibility_view(const std::optional<scene::Visibility>& stored) {
  if (!stored) return project::LayerVisibility{};
  return project::LayerVisibility{stored->visible, stored->opacity};
}

// Builds the text layer view from the layer, its content and the content's source region. Each
// part of the view is optional and is filled only when it is stored; any failing read fails the
// whole view.
tl::expected<project::TextLayer, Error> text_view(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& id,
                                                  std::optional<scene::EntityId> parent,
                                                  project::LayerVisibility visibility,
                                                  const scene::TextLayout& layout) {
  const scene::TextLayerRef layer = TRY(lift(snapshot.text_layer(id)));
  const scene::TextContentRef content = TRY(lift(layer.content()));

  project::TextContent text{.id = content.id(),
                            .source = std::nullopt,
                            .translation = std::nullopt,
                            .role = std::nullopt,
                            .source_region = std::nullopt};
  const std::optional<scene::SourceText> source = TRY(lift(content.source()));
  if (source) {
    std::optional<scene::LanguageTag> language = source->language;
    // edited is true when the source text has user origin.
    text.source = project::SourceText{.text = source->text.value,
                                      .language = std::move(language),
                                      .edited = source->text.origin.is_user()};
  }
  const std::optional<scene::Translation> translation = TRY(lift(layer.translation()));
  if (translation) {
    std::optional<std::string> model;
    // model comes from the detail of the translation's generation stamp and stays empty when the
    // origin carries no stamp.
    if (const scene::Generation* stamp = translation->text.origin.generation())
      model = stamp->detail;
    std::optional<scene::LanguageTag> language = translation->language;
    text.translation = project::Translation{.text = translation->text.value,
                                            .language = std::move(language),
                                            .model = std::move(model)};
  }
  const std::optional<scene::TextRole> role = TRY(lift(content.role()));
  if (role) text.role = project::role_name(role->role);

  // manual and to_retouch stay false for a content that has no source region.
  bool manual = false;
  bool to_retouch = false;
  const std::optional<scene::AnalysisRegionRef> region = TRY(lift(content.source_region()));
  if (region) {
    text.source_region = region->id();
    manual = TRY(lift(pipeline::outline::is_manual(snapshot, region->id())));
    const std::optional<pipeline::to_retouch::ToRetouch> mark =
        TRY(lift(snapshot.component<pipeline::to_retouch::ToRetouch>(region->id())));
    to_retouch = mark.has_value();
  }

  // The automatic target is read apart from the source region and kept only by its id.
  const std::optional<scene::AnalysisRegionRef> automatic = TRY(lift(layer.automatic_target()));
  std::optional<scene::EntityId> automatic_region;
  if (automatic) automatic_region = automatic->id();

  const std::optional<scene::Typography> typography = TRY(lift(layer.typography()));
  std::optional<project::Typography> typography_shown;
  if (typography) typography_shown = Project::typography_view(*typography);

  const std::optional<scene::Geometry> geometry =
      TRY(lift(snapshot.component<scene::Geometry>(id)));
  std::optional<project::Geometry> geometry_shown;
  if (geometry) geometry_shown = Project::geometry_view(*geometry);

  // The angle comes from the layout component, not from the geometry.
  return project::TextLayer{.id = id,
                            .parent = std::move(parent),
                            .geometry = std::move(geometry_shown),
                            .angle_degrees = layout.angle,
                            .visibility = visibility,
                            .content = std::move(text),
                            .typography = std::move(typography_shown),
                            .layout = layout.kind,
                            .automatic_region = std::move(automatic_region),
                            .manual = manual,
                            .to_retouch = to_retouch};
}

// Summarises one page for the page list. It counts content layers and ToRetouch marks over all
// descendants, then counts distinct lines and sound effects. Finally it combines the stored marks
// and assets through the summary rules.
tl::expected<PageSummary, Error> page_summary(const scene::Snapshot& snapshot,
                                              const scene::PageRef& page,
                                              const scene::LanguageTag& edition) {
  const scene::EntityId& id = page.id();
  const scene::Page stored = TRY(lift(page.page()));
  const std::optional<storage::BlobId> source =
      TRY(asset_blob(snapshot, id, scene::AssetRole::kSource));

  const std::vector<scene::EntityId> below = TRY(lift(snapshot.descendants(id)));
  std::uint64_t content_layers = 0;
  std::uint64_t to_retouch = 0;
  // Each descendant is tested for both counts; a ToRetouch mark counts whether or not its entity
  // is a layer.
  for (const scene::EntityId& entity : below) {
    const bool layer = TRY(Project::is_content_layer(snapshot, entity));
    if (layer) ++content_layers;
    const std::optional<pipeline::to_retouch::ToRetouch> mark =
        TRY(lift(snapshot.component<pipeline::to_retouch::ToRetouch>(entity)));
    if (mark) ++to_retouch;
  }

  // Keyed by entity: a content read from the page and presented by a layer of the edition is one
  // line, not two.
  std::set<scene::EntityId> lines;
  for (const scene::EntityId& entity : below) {
    const std::optional<scene::SourceText> text =
        TRY(lift(snapshot.component<scene::SourceText>(entity)));
    // Blank here means empty after base::trim_white_space.
    if (text && !base::trim_white_space(text->text.value).empty()) lines.insert(entity);
  }

  bool has_translation = false;
  const std::optional<scene::GroupRef> group = TRY(lift(page.text_group(edition)));
  if (group) {
    const std::vector<scene::TextLayerRef> layers = TRY(lift(group->text_layers()));
    for (const scene::TextLayerRef& layer : layers) {
      // A layer that presents no line is passed over; a line that cannot be read fails the
      // summary like any other read.
      const std::optional<scene::RelationRef> presents =
          TRY(lift(snapshot.relation_from(scene::semantics::kPresents, layer.id())));
      if (!presents) continue;
      const scene::TextContentRef content = TRY(lift(layer.content()));
      lines.insert(content.id());
      const std::optional<scene::Translation> translation = TRY(lift(layer.translation()));
      // A single translation anywhere in the edition's group is enough to set has_translation.
      if (translation) has_translation = true;
    }
  }

  // Example: two descendants with text, plus one more content presented by the edition group, give
  // texts 3; if one of them has the sound-effect role, sound_effects is 1.
  const std::uint64_t texts = lines.size();
  std::uint64_t sound_effects = 0;
  for (const scene::EntityId& line : lines) {
    const std::optional<scene::TextRole> role =
        TRY(lift(snapshot.component<scene::TextRole>(line)));
    // The role is compared with the tag string exactly.
    if (role && role->role == kSoundEffectRole) ++sound_effects;
  }
  const bool translated = summary_translated(has_translation, texts, sound_effects);

  const std::optional<pipeline::blocked::ContentBlocked> blocked =
      TRY(lift(snapshot.component<pipeline::blocked::ContentBlocked>(id)));
  const std::optional<pipeline::over::OverAllowance> over =
      TRY(lift(snapshot.component<pipeline::over::OverAllowance>(id)));
  const std::optional<storage::BlobId> text_mask =
      TRY(asset_blob(snapshot, id, scene::AssetRole::kTextMask));
  const std::optional<storage::BlobId> text_free =
      TRY(asset_blob(snapshot, id, scene::AssetRole::kTextFree));

  bool lines_deleted = false;
  // lines_deleted is worked out only for a page with no lines and a text mask; otherwise it stays
  // false without consulting the rule.
  if (texts == 0 && text_mask) {
    const std::optional<pipeline::segmented::Segmented> segmented =
        TRY(lift(snapshot.component<pipeline::segmented::Segmented>(id)));
    lines_deleted = summary_lines_deleted(texts, true, segmented.has_value());
  }

  std::optional<bool> refunded;
  if (blocked) refunded = blocked->refunded;
  std::optional<double> over_price;
  std::optional<std::string> over_what;
  if (over) {
    over_price = over->price;
    over_what = over->what;
  }

  const std::optional<pipeline::script::FromScript> from_script =
      TRY(lift(snapshot.component<pipeline::script::FromScript>(id)));
  std::optional<ScriptMark> script;
  if (from_script) script = ScriptMark{from_script->file, from_script->day};
  const std::optional<pipeline::script::CheckOrder> order =
      TRY(lift(snapshot.component<pipeline::script::CheckOrder>(id)));
  std::optional<OrderCount> check_order;
  if (order) check_order = OrderCount{order->lines, order->boxes};
  const std::optional<pipeline::script::NotPlaced> unplaced =
      TRY(lift(snapshot.component<pipeline::script::NotPlaced>(id)));
  std::vector<NotPlacedView> not_placed;
  if (unplaced) {
    for (const pipeline::script::NotPlacedLine& line : unplaced->lines)
      not_placed.push_back(NotPlacedView{line.text, line.sfx});
  }

  // layer_count adds one for the page artwork when a source asset exists, since the artwork is the
  // page itself and not a descendant.
  return PageSummary{.id = id,
                     .label = stored.label,
                     .size = PageSize{stored.width, stored.height},
                     .source_asset = source,
                     .layer_count = content_layers + (source ? 1 : 0),
                     .translated = translated,
                     .detected = text_mask.has_value(),
                     .texts = texts,
                     .retouched = text_free.has_value(),
                     .lines_deleted = lines_deleted,
                     .blocked = summary_blocked(blocked.has_value(), translated),
                     .blocked_refunded = summary_blocked_refunded(refunded),
                     .over_price = over_price,
                     .over_what = std::move(over_what),
                     .to_retouch = to_retouch,
                     .script = std::move(script),
                     .check_order = check_order,
                     .not_placed = std::move(not_placed)};
}

}  // namespace

// Everything is read from one snapshot, so the record matches the revision it reports.
ProjectInfo Project::info() const {
  const scene::Snapshot now = scene_.snapshot();

  std::optional<WebtoonInfo> webtoon;
  // For a webtoon, the sizes are collected in page order in whole pixels. Pages whose Page
  // component is missing or unreadable are skipped, so the list of sizes can be shorter than the
  // page order.
  if (const std::optional<pipeline::webtoon::Webtoon> strip = pipeline::webtoon::webtoon(now)) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const scene::EntityId& id : now.state().page_order()) {
      const auto page = now.component<scene::Page>(id);
      if (!page || !*page) continue;
      sizes.emplace_back(whole_pixels((*page)->width), whole_pixels((*page)->height));
    }
    webtoon = WebtoonInfo{.slices_fit = strip->slices_fit(sizes), .slices = strip->slices.size()};
  }

  // The reader answers one of a fixed set of valid tags.
  auto source = scene::LanguageTag::create(pipeline::read::source_language(now));
  if (!source) base::panic("the source language reader gave an invalid tag");

  return ProjectInfo{.name = name_,
                     .revision = now.revision(),
                     .active_page = active_page_,
                     .can_undo = !undo_.empty(),
                     .can_redo = !redo_.empty(),
                     .target_language = edition_,
                     .editions = editions(),
                     .source_language = *std::move(source),
                     .model = pipeline::tier::project_model(now),
                     .notes = pipeline::tier::translator_notes(now),
                     .translate_in_order = pipeline::tier::translate_in_order(now),
                     .webtoon = webtoon};
}

// Builds the full page view: the artwork first, then the layers in tree order, then every analysis
// region below the page.
tl::expected<project::Page, Error> Project::page(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 std::string_view edition) {
  const scene::PageRef found = TRY(lift(snapshot.page(page)));
  const scene::Page stored = TRY(lift(found.page()));
  const std::optional<storage::BlobId> source =
      TRY(asset_blob(snapshot, page, scene::AssetRole::kSource));

  std::vector<project::Layer> layers;
  TRY(collect_layer_views(snapshot, page, edition, layers));
  // The artwork is a layer carrying the page's own id, spanning the corners (0,0), (w,0), (w,h),
  // (0,h), and it is inserted before every other layer. Example: an 800 by 1200 page gives corners
  // up to (800, 1200).
  if (source) {
    const double w = stored.width, h = stored.height;
    project::ArtworkLayer artwork{
        .id = page,
        .parent = std::nullopt,
        .geometry = project::Geometry{{Point{0, 0}, Point{w, 0}, Point{w, h}, Point{0, h}}},
        .visibility = project::LayerVisibility{},
        .image = *source};
    layers.insert(layers.begin(), project::Layer(std::move(artwork)));
  }

  std::vector<project::AnalysisRegion> regions;
  const std::vector<scene::EntityId> below = TRY(lift(snapshot.descendants(page)));
  // Regions are taken from all descendants, not only the direct children, in the order descendants
  // lists them.
  for (const scene::EntityId& entity : below) {
    const std::optional<scene::Region> region =
        TRY(lift(snapshot.component<scene::Region>(entity)));
    if (!region) continue;
    project::AnalysisRegion view = TRY(analysis_region(snapshot, entity, *region));
    regions.push_back(std::move(view));
  }

  return project::Page{.id = page,
                       .label = stored.label,
                       .size = PageSize{stored.width, stored.height},
                       .layers = std::move(layers),
                       .regions = std::move(regions)};
}

// Appends the layer views under parent in depth-first pre-order: each group is followed right away
// by its own layers, before its next sibling.
tl::expected<void, Error> Project::collect_layer_views(const scene::Snapshot& snapshot,
                                                       const scene::EntityId& parent,
                                                       std::string_view edition,
                                                       std::vector<project::Layer>& layers) {
  const scene::ChildRange children = TRY(lift(snapshot.children(parent)));
  for (const scene::EntityId& child : children) {
    const bool layer = TRY(is_layer(snapshot, child));
    // A non-layer is skipped together with everything below it.
    if (!layer) continue;
    const std::optional<scene::TextGroup> text_group =
        TRY(lift(snapshot.component<scene::TextGroup>(child)));
    // A text group for another edition is left out with its whole subtree, so the view shows a
    // single edition.
    if (text_group && text_group->language.text() != edition) continue;
    project::Layer view = TRY(layer_view(snapshot, child));
    const bool group = std::holds_alternative<project::GroupLayer>(view);
    layers.push_back(std::move(view));
    // Only groups are descended into; the children of other layer kinds are not listed.
    if (group) TRY(collect_layer_views(snapshot, child, edition, layers));
  }
  return {};
}

// Picks the view kind in the same order as is_layer: group, text, raster, then image. The last
// branch reports a missing geometry or a missing source asset as an error.
tl::expected<project::Layer, Error> Project::layer_view(const scene::Snapshot& snapshot,
                                                        const scene::EntityId& entity) {
  const std::optional<scene::EntityId> parent = TRY(lift(snapshot.parent(entity)));
  const std::optional<scene::Visibility> stored_visibility =
      TRY(lift(snapshot.component<scene::Visibility>(entity)));
  const project::LayerVisibility visibility = visibility_view(stored_visibility);

  const std::optional<scene::Group> group = TRY(lift(snapshot.component<scene::Group>(entity)));
  if (group) {
    const std::optional<scene::TextGroup> text_group =
        TRY(lift(snapshot.component<scene::TextGroup>(entity)));
    std::optional<project::GroupRole> role;
    // Only text groups get a role; other groups have none.
    if (text_group) role = project::GroupRole::Text;
    return project::GroupLayer{.id = entity,
                               .parent = parent,
                               .visibility = visibility,
                               .name = group->name,
                               .role = role};
  }

  const std::optional<scene::TextLayout> layout =
      TRY(lift(snapshot.component<scene::TextLayout>(entity)));
  if (layout) {
    project::TextLayer text = TRY(text_view(snapshot, entity, parent, visibility, *layout));
    return project::Layer(std::move(text));
  }

  const std::optional<scene::RasterLayer> raster =
      TRY(lift(snapshot.component<scene::RasterLayer>(entity)));
  if (raster) {
    const std::optional<storage::BlobId> image =
        TRY(asset_blob(snapshot, entity, scene::AssetRole::kSource));
    return project::RasterLayer{.id = entity,
                                .parent = parent,
                                .visibility = visibility,
                                .image = image,
                                .name = raster->name,
                                .kind = raster->kind};
  }

  const std::optional<scene::Geometry> geometry =
      TRY(lift(snapshot.component<scene::Geometry>(entity)));
  if (!geometry) return tl::unexpected(Error("image layer has no geometry"));
  const std::optional<storage::BlobId> image =
      TRY(asset_blob(snapshot, entity, scene::AssetRole::kSource));
  if (!image) return tl::unexpected(Error("image layer has no source asset"));
  return project::ImageLayer{.id = entity,
                             .parent = parent,
                             .geometry = geometry_view(*geometry),
                             .visibility = visibility,
                             .image = *image};
}

// Copies the points in their stored order; the number of points is not checked.
project::Geometry Project::geometry_view(const scene::Geometry& geometry) {
  project::Geometry out;
  out.points.reserve(geometry.points.size());
  for (const scene::Point& p : geometry.points)
    out.points.push_back(Point{p.x, p.y});
  return out;
}

// A field-for-field copy of the stored lettering.
project::Typography Project::typography_view(const scene::Typography& typography) {
  project::Typography out;
  out.preferred_font = typography.preferred_font;
  out.font_weight = typography.font_weight;
  out.font_style = typography.font_style;
  out.size = typography.size;
  out.auto_fit = typography.auto_fit;
  out.color = typography.color;
  out.stroke_color = typography.stroke_color;
  out.stroke_width = typography.stroke_width;
  out.alignment = typography.alignment;
  out.writing_mode = typography.writing_mode;
  out.line_height = typography.line_height;
  out.letter_spacing = typography.letter_spacing;
  return out;
}

// Fails when the region has no geometry; the region kind is passed on as its text.
tl::expected<project::AnalysisRegion, Error> Project::analysis_region(
    const scene::Snapshot& snapshot, const scene::EntityId& entity, const scene::Region& region) {
  const std::optional<scene::Geometry> geometry =
      TRY(lift(snapshot.component<scene::Geometry>(entity)));
  if (!geometry) return tl::unexpected(Error("analysis region has no geometry"));
  const std::optional<scene::EntityId> parent = TRY(lift(snapshot.parent(entity)));
  return project::AnalysisRegion{.id = entity,
                                 .parent = parent,
                                 .geometry = geometry_view(*geometry),
                                 .kind = region.kind.text(),
                                 .label = region.label};
}

// The edition is validated once, then the pages are summarised in the given order; the first page
// that fails fails the whole list.
tl::expected<std::vector<PageSummary>, Error> page_summaries(
    const scene::Snapshot& snapshot, std::string_view edition,
    const std::vector<scene::EntityId>& pages) {
  const scene::LanguageTag tag = TRY(lift(scene::LanguageTag::create(edition)));
  std::vector<PageSummary> out;
  out.reserve(pages.size());
  for (const scene::EntityId& id : pages) {
    const scene::PageRef page = TRY(lift(snapshot.page(id)));
    PageSummary summary = TRY(page_summary(snapshot, page, tag));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace tovana::app
