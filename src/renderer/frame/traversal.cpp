/*
 * Walks the children of an entity in a snapshot, depth first, and turns each child into at most
 * one layer draft: raster layers fill the page, text layouts go through the text drafter, and any
 * other entity with geometry and a source asset becomes a placed image. Groups recurse, but text
 * groups of another language are skipped whole, while regions and groups only add structure. Each
 * child gathers its own dependency set. A drawn child carries that set frozen in its draft. A
 * child that draws nothing gives its set to the structure set, and every set also reaches the
 * page's. draft_again redoes one child from the place saved on its draft.
 */
#include "renderer/frame/traversal.hpp"

#include "base/try.hpp"
#include "renderer/frame/placement.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::renderer {
namespace {

// The message names the entity whose points were empty, non-finite or degenerate.
Error invalid_geometry(const scene::EntityId& entity) {
  return Error::invalid_input(
      fmt::format("invalid image geometry for entity {}", entity.to_string()));
}

// A value finite as a double can overflow a float: 1e39 passes std::isfinite as a double but
// becomes infinity here.
bool finite32(double value) {
  return std::isfinite(static_cast<float>(value));
}

// Copies the path's vector and appends the group, leaving the vector behind `path` as it was.
GroupPath extend(const GroupPath& path, const scene::EntityId& group) {
  auto longer = std::make_shared<std::vector<scene::EntityId>>(*path);
  longer->push_back(group);
  return longer;
}

std::optional<rasterizer::RasterSize> recorded_size(const scene::Asset& asset) {
  if (!asset.metadata.width || !asset.metadata.height) return std::nullopt;
  return rasterizer::RasterSize{*asset.metadata.width, *asset.metadata.height};
}

ImageNodeDescriptor descriptor_of(const scene::Asset& asset) {
  return ImageNodeDescriptor(asset.media_type, asset.blob, recorded_size(asset), std::nullopt);
}

}  // namespace

// The bounds are the axis-aligned box of the points: (10, 20), (110, 20) and (110, 70) give x 10,
// y 20, width 100, height 50. Empty geometry, any non-finite point, or a box of zero width or
// height (all points on one vertical or horizontal line) is invalid input.
expected<LayerDraft, Error> image_draft(ImageDraftInput input, bool visible, GroupPath path,
                                        float opacity, DependencySet dependencies) {
  const std::vector<scene::Point>& points = input.geometry.points;
  if (points.empty()) return tl::make_unexpected(invalid_geometry(input.entity));
  // Starting at plus and minus infinity lets the first point set all four extremes.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const scene::Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      return tl::make_unexpected(invalid_geometry(input.entity));
    }
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  const rasterizer::Rect bounds{static_cast<float>(min_x), static_cast<float>(min_y),
                                static_cast<float>(max_x - min_x),
                                static_cast<float>(max_y - min_y)};
  // The double coordinates may be finite yet overflow once narrowed to float, and the width or
  // height can overflow even when both ends fit. Writing !(x > 0) also rejects NaN.
  if (!finite32(min_x) || !finite32(min_y) || !std::isfinite(bounds.width) ||
      !std::isfinite(bounds.height) || !(bounds.width > 0) || !(bounds.height > 0)) {
    return tl::make_unexpected(invalid_geometry(input.entity));
  }
  // The draft depends on the bytes of the blob it shows, and `dependencies` is frozen into the
  // draft.
  dependencies.add(dependency::Blob{input.descriptor.blob});
  return LayerDraft(std::move(input.geometry), NodeDescriptor(std::move(input.descriptor)),
                    DraftMetadata(std::move(input.metadata)), opacity, visible, std::move(path),
                    dependencies.freeze(), input.entity, bounds, 0);
}

expected<void, Error> Traversal::visit_children(const scene::EntityId& parent, bool visible,
                                                const GroupPath& path, float opacity) {
  // The parent's child list itself is a structural dependency.
  add_structure(dependency::Children{parent});
  const scene::ChildRange range = TRY(snapshot_.children(parent));
  const std::vector<scene::EntityId> children = range.to_vector();
  for (const scene::EntityId& child : children) {
    DependencySet own;
    // Each child starts with an empty set of its own, filled by visit_child whether it draws or
    // not.
    std::optional<LayerDraft> draft = TRY(visit_child(parent, child, visible, path, opacity, own));
    if (draft) {
      // The place keeps the parent and the inherited visibility and opacity, so draft_again can
      // rebuild this child with the same values.
      draft->place = DraftPlace{parent, visible, opacity};
      layers_.push_back(*std::move(draft));
    } else {
      // A child that draws nothing has no draft to carry its dependencies, so they count as
      // structure.
      structure_.add_all(own);
    }
    page_dependencies_.add_all(own);
  }
  return {};
}

expected<std::optional<LayerDraft>, Error> Traversal::draft_again(const DraftPlace& place,
                                                                  const scene::EntityId& entity,
                                                                  const GroupPath& path,
                                                                  DependencySet& own) {
  std::optional<LayerDraft> draft =
      TRY(visit_child(place.parent, entity, place.visible, path, place.opacity, own));
  if (draft) draft->place = place;
  return draft;
}

expected<std::optional<LayerDraft>, Error> Traversal::visit_child(
    const scene::EntityId& parent, const scene::EntityId& child, bool parent_visible,
    const GroupPath& path, float parent_opacity, DependencySet& own) {
  using Out = std::optional<LayerDraft>;
  // These are recorded before any read, so an early return or a failed read still leaves what the
  // child's outcome rested on.
  own.add(dependency::Entity{child});
  own.add(dependency::Children{parent});
  own.add(dependency::Children{child});
  own.add(component_dependency<scene::Visibility>(child));
  const std::optional<scene::Visibility> visibility =
      TRY(snapshot_.component<scene::Visibility>(child));
  // A missing Visibility counts as visible at full opacity; opacities multiply down the tree, so
  // 0.5 under a parent at 0.8 gives 0.4.
  const bool visible = parent_visible && (!visibility || visibility->visible);
  const float opacity = parent_opacity * (visibility ? visibility->opacity : 1.0f);
  // `own` reaches the page's set once the child is done (visit_children), whatever it drew.

  const std::optional<scene::Group> group = TRY(snapshot_.component<scene::Group>(child));
  // The components are tried in a fixed order: group, raster layer, text layout, region, then
  // placed image. The first present decides the kind.
  if (group) {
    add_structure(component_dependency<scene::Group>(child));
    const std::optional<scene::TextGroup> text_group =
        TRY(snapshot_.component<scene::TextGroup>(child));
    // A text group in another language is skipped with all its children, with no draft.
    if (text_group && text_group->language.text() != language_.text()) return Out();
    // The group's children push their own drafts into layers_, so the group itself yields none.
    TRY(visit_children(child, visible, extend(path, child), opacity));
    return Out();
  }

  const std::optional<scene::RasterLayer> raster =
      TRY(snapshot_.component<scene::RasterLayer>(child));
  if (raster) {
    own.add(component_dependency<scene::RasterLayer>(child));
    own.add(component_dependency<scene::Assets>(child));
    const std::optional<scene::Asset> asset = TRY(snapshot_.asset(child, source_role_));
    // A raster layer lacking the source-role asset is reported as a diagnostic naming the role,
    // and it draws nothing.
    if (!asset) {
      diagnostics_.emplace_back(child, RenderDiagnostic::MissingAsset{source_role_.text()});
      return Out();
    }
    own.add(dependency::Blob{asset->blob});
    const ImageKind kind =
        raster->kind == scene::RasterLayerKind::Cleanup ? ImageKind::kCleanup : ImageKind::kPaint;
    // A raster layer always covers the whole page, 0, 0 to width_ by height_, and its recorded
    // image size goes into the descriptor.
    ImageDraftInput input(
        child,
        scene::Geometry::rectangle(0, 0, static_cast<double>(width_), static_cast<double>(height_)),
        descriptor_of(*asset), RasterLayerData{raster->name, kind});
    LayerDraft draft = TRY(image_draft(std::move(input), visible, path, opacity, own));
    return Out(std::move(draft));
  }

  const std::optional<scene::TextLayout> layout =
      TRY(snapshot_.component<scene::TextLayout>(child));
  if (layout) {
    own.add(component_dependency<scene::TextLayout>(child));
    own.add(component_dependency<scene::Typography>(child));
    own.add(component_dependency<scene::Geometry>(child));
    own.add(dependency::RelationsFrom{child, std::string(scene::RelationKind::kPresents)});
    own.add(dependency::RelationsFrom{child, std::string(scene::RelationKind::kFitsTo)});
    own.add(dependency::RelationsFrom{child, std::string(scene::RelationKind::kFlowsIn)});
    const TextDraftContext context(snapshot_, page_, *placements_, fonts_);
    // The text drafter may decline the layout, and the child then draws nothing.
    std::optional<TextDraft> text = TRY(drafts::text_draft(context, child, *layout, own));
    if (!text) return Out();
    const bubble::Frame frame = text->frame;
    // The draft's bounds and rotation come from the text frame, not from the points of its
    // geometry.
    return Out(std::in_place, std::move(text->geometry),
               NodeDescriptor(std::move(text->descriptor)),
               DraftMetadata(std::move(text->metadata)), opacity, visible, path, own.freeze(),
               child, rasterizer::Rect{frame.x, frame.y, frame.width, frame.height}, frame.angle);
  }

  const std::optional<scene::Region> region = TRY(snapshot_.component<scene::Region>(child));
  if (region) {
    // A region draws nothing, but its presence is structure.
    add_structure(component_dependency<scene::Region>(child));
    return Out();
  }

  // Any other entity is a placed image only when it has both geometry and a source-role asset;
  // lacking either, it draws nothing.
  own.add(component_dependency<scene::Geometry>(child));
  own.add(component_dependency<scene::Assets>(child));
  std::optional<scene::Geometry> geometry = TRY(placement::read_geometry(snapshot_, child));
  const std::optional<scene::Asset> asset = TRY(snapshot_.asset(child, source_role_));
  if (!geometry || !asset) return Out();
  own.add(dependency::Blob{asset->blob});
  ImageDraftInput input(child, *std::move(geometry), descriptor_of(*asset),
                        RasterLayerData{std::nullopt, ImageKind::kPlaced});
  LayerDraft draft = TRY(image_draft(std::move(input), visible, path, opacity, own));
  return Out(std::move(draft));
}

}  // namespace tovana::renderer
