/*
 * Builds read views over a Snapshot and the edit helpers that create the entities those views
 * read. Each Snapshot factory decodes the entity's marker component and returns a Ref holding the
 * snapshot and id. The Ref accessors then decode components on demand or follow one relation to
 * another view. page_text_groups finds a page's text groups for one language by scanning the
 * root's children, and both PageRef::text_group and Edit::add_text_layer refuse a page with more
 * than one. The Edit helpers add an entity, then write its components through set so that each is
 * stamped with the edit's origin.
 */
#include "scene/views.hpp"

#include "base/try.hpp"
#include "scene/codec.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tovana::scene {

namespace {

// Gives messages such as entity <id> is not text layout.
Error not_a(const EntityId& id, std::string_view kind) {
  return Error::invalid(fmt::format("entity {} is not {}", id.to_string(), kind));
}

// The marker is decoded, so that a broken one fails here rather than in a later accessor, and
// then dropped.
template <Component Marker>
Status require_marker(const Snapshot& snapshot, const EntityId& id, std::string_view kind) {
  // A marker that fails to decode returns that error; only an absent marker becomes not_a.
  const std::optional<Marker> marker = TRY(snapshot.template component<Marker>(id));
  if (!marker) return make_unexpected(not_a(id, kind));
  return {};
}

// The target of the one relation of `kind` leaving `source`, or none.
Result<std::optional<EntityId>> target_of(const Snapshot& snapshot,
                                          const semantics::RelationSpec& kind,
                                          const EntityId& source) {
  const std::optional<RelationRef> relation = TRY(snapshot.relation_from(kind, source));
  // When no relation of this kind exists the result is empty, not an error.
  if (!relation) return std::optional<EntityId>();
  return std::optional<EntityId>(relation->value().target);
}

Result<std::optional<AnalysisRegionRef>> region_at(const Snapshot& snapshot,
                                                   const semantics::RelationSpec& kind,
                                                   const EntityId& source) {
  const std::optional<EntityId> target = TRY(target_of(snapshot, kind, source));
  if (!target) return std::optional<AnalysisRegionRef>();
  // A target that exists but lacks a Region is an error rather than an empty result.
  AnalysisRegionRef region = TRY(snapshot.analysis_region(*target));
  return std::optional<AnalysisRegionRef>(std::move(region));
}

}  // namespace

Result<std::vector<EntityId>> page_text_groups(const State& state, const EntityId& page,
                                               const LanguageTag& language,
                                               const ReferenceContext& check) {
  const PageState* tree = TRY(state.page(page));
  std::vector<EntityId> found;
  // Only the direct children of the page root are scanned; groups nested deeper are not found.
  for (LocalEntityKey child : tree->node(tree->root()).children) {
    const EntityNode& node = tree->node(child);
    const ComponentRecord* record = node.component(TextGroup::kKey);
    if (record == nullptr) continue;
    // A child whose TextGroup fails to decode fails the whole scan.
    const TextGroup group = TRY(codec::decode<TextGroup>(*record, check));
    // Languages match by exact text, so en and EN name different groups.
    if (group.language.text() == language.text()) found.push_back(node.id);
  }
  // Every match is returned; callers decide what more than one means.
  return found;
}

// ---- Making views ----

Result<TextLayerRef> Snapshot::text_layer(const EntityId& id) const {
  TRY(require_marker<TextLayout>(*this, id, "text layout"));
  return TextLayerRef(*this, id);
}

Result<TextContentRef> Snapshot::text_content(const EntityId& id) const {
  TRY(require_marker<TextContent>(*this, id, "text content"));
  return TextContentRef(*this, id);
}

Result<AnalysisRegionRef> Snapshot::analysis_region(const EntityId& id) const {
  TRY(require_marker<Region>(*this, id, "analysis region"));
  return AnalysisRegionRef(*this, id);
}

Result<GroupRef> Snapshot::group(const EntityId& id) const {
  TRY(require_marker<Group>(*this, id, "group"));
  return GroupRef(*this, id);
}

// ---- Text layers ----

Result<std::optional<Typography>> TextLayerRef::typography() const {
  // An absent Typography is an empty optional; only a decode failure is an error.
  return snapshot_->component<Typography>(id_);
}

Result<std::optional<Translation>> TextLayerRef::translation() const {
  return snapshot_->component<Translation>(id_);
}

Result<TextContentRef> TextLayerRef::content() const {
  // Unlike the other relation accessors, a missing presents relation is an error here.
  const std::optional<EntityId> target = TRY(target_of(*snapshot_, semantics::kPresents, id_));
  if (!target) {
    return make_unexpected(
        Error::invalid(fmt::format("text layer {} has no content", id_.to_string())));
  }
  // The target must itself carry TextContent, or not_a is returned.
  return snapshot_->text_content(*target);
}

Result<std::optional<AnalysisRegionRef>> TextLayerRef::fit_target() const {
  return region_at(*snapshot_, semantics::kFitsTo, id_);
}

Result<std::optional<AnalysisRegionRef>> TextLayerRef::automatic_target() const {
  // Falls back to the fit target only when no flows-in relation exists; an error in the flows-in
  // lookup is returned, not skipped.
  std::optional<AnalysisRegionRef> bubble = TRY(region_at(*snapshot_, semantics::kFlowsIn, id_));
  if (bubble) return bubble;
  return fit_target();
}

// ---- Text contents and regions ----

Result<std::optional<SourceText>> TextContentRef::source() const {
  return snapshot_->component<SourceText>(id_);
}

Result<std::optional<TextRole>> TextContentRef::role() const {
  return snapshot_->component<TextRole>(id_);
}

Result<std::optional<AnalysisRegionRef>> TextContentRef::source_region() const {
  return region_at(*snapshot_, semantics::kRecognizedFrom, id_);
}

Result<Geometry> AnalysisRegionRef::geometry() const {
  std::optional<Geometry> geometry = TRY(snapshot_->component<Geometry>(id_));
  // A region without Geometry is reported as not being geometry rather than returned empty.
  if (!geometry) return make_unexpected(not_a(id_, "geometry"));
  return *std::move(geometry);
}

// ---- Groups ----

Result<std::optional<LanguageTag>> GroupRef::language() const {
  std::optional<TextGroup> group = TRY(snapshot_->component<TextGroup>(id_));
  // A group without TextGroup is a plain group, so it has no language.
  if (!group) return std::optional<LanguageTag>();
  return std::optional<LanguageTag>(std::move(group->language));
}

Result<std::vector<TextLayerRef>> GroupRef::text_layers() const {
  const std::optional<TextGroup> group = TRY(snapshot_->component<TextGroup>(id_));
  if (!group) {
    return make_unexpected(
        Error::invalid(fmt::format("group {} is not a page text group", id_.to_string())));
  }
  const ChildRange children = TRY(snapshot_->children(id_));
  std::vector<TextLayerRef> layers;
  layers.reserve(children.size());
  for (const EntityId& child : children) {
    // Every child must be a text layer; a child without TextLayout fails the whole call.
    TextLayerRef layer = TRY(snapshot_->text_layer(child));
    layers.push_back(std::move(layer));
  }
  return layers;
}

Result<std::vector<GroupRef>> PageRef::text_groups() const {
  const ChildRange children = TRY(snapshot_->children(id_));
  std::vector<GroupRef> groups;
  for (const EntityId& child : children) {
    const std::optional<TextGroup> marker = TRY(snapshot_->component<TextGroup>(child));
    // Children without TextGroup are skipped. group() then also requires the Group marker, so a
    // child with TextGroup alone is an error.
    if (!marker) continue;
    GroupRef group = TRY(snapshot_->group(child));
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<std::optional<GroupRef>> PageRef::text_group(const LanguageTag& language) const {
  // Scans the snapshot's underlying state and decodes with the snapshot's reference check.
  const std::vector<EntityId> found =
      TRY(page_text_groups(snapshot_->state(), id_, language, snapshot_->reference_check()));
  if (found.empty()) return std::optional<GroupRef>();
  // Two groups for one language make the lookup ambiguous, so it fails rather than picking one.
  if (found.size() > 1) {
    return make_unexpected(Error::invalid(fmt::format(
        "page {} contains multiple text groups for {}", id_.to_string(), language.text())));
  }
  GroupRef group = TRY(snapshot_->group(found.front()));
  return std::optional<GroupRef>(std::move(group));
}

// ---- Edit helpers ----

Result<EntityId> Edit::add_text_content(const EntityId& parent, const Position& position) {
  const EntityId content = TRY(add_entity(parent, position));
  // Writing TextContent through set marks the entity as text content, which is what
  // Snapshot::text_content later checks for.
  TRY(set(content, TextContent{}));
  return content;
}

Result<EntityId> Edit::add_analysis_region(const EntityId& parent, const Position& position,
                                           const Geometry& geometry,
                                           std::optional<std::string> label, RegionForm form) {
  const EntityId region = TRY(add_entity(parent, position));
  // Geometry is written before the Region marker; both go through set and are stamped.
  TRY(set(region, geometry));
  // RegionForm::Text selects the text kind; every other form selects the mask kind.
  const std::string_view kind = form == RegionForm::Text ? RegionKind::kText : RegionKind::kMask;
  // The origin given here is replaced by the edit's own, as in every write.
  const Region value{Origin::user(), RegionKind::builtin(kind), std::move(label)};
  TRY(set(region, value));
  return region;
}

Result<EntityId> Edit::add_text_layer(const EntityId& page, const LanguageTag& language,
                                      const Position& position, const EntityId& content,
                                      const TextLayout& layout) {
  // Fails early when the page does not exist, before any scan.
  TRY(state_.page(page));
  const std::vector<EntityId> groups =
      TRY(page_text_groups(state_, page, language, reading_check()));
  if (groups.size() > 1) {
    return make_unexpected(
        Error::invalid(fmt::format("page contains multiple text groups for {}", language.text())));
  }

  std::optional<EntityId> found;
  if (!groups.empty()) found = groups.front();
  if (!found) {
    // A missing group is created as the page's last child, so later scans of the root's children
    // find it.
    const EntityId group = TRY(add_entity(page, Position::Last{}));
    // Named after its language, as in Text · en.
    const Group named{creation_origin(), fmt::format("Text \u00b7 {}", language.text())};
    TRY(set(group, named));
    const Visibility shown{creation_origin(), true, 1.0F};
    TRY(set(group, shown));
    // A TextGroup carries no origin, so it is written raw; the group is checked when the edit
    // finishes like every entity a typed write touches.
    ComponentRecord marker = TRY(encode_value(TextGroup{language}));
    TRY(replace_component(ComponentOwner::for_entity(group), component_key<TextGroup>(),
                          std::move(marker)));
    // set marks entities itself, but this raw write does not go through set, so the group is
    // marked here.
    touched_.insert(group);
    found = group;
  } else if (!is_pipeline()) {
    // The user now letters in this group, so a later processing run must not remove it.
    TRY(promote_entity_to_user(*found));
  }

  // The layer goes inside the group at the caller's position.
  const EntityId layer = TRY(add_entity(*found, position));
  TRY(set(layer, layout));
  // The presents relation from layer to content is what TextLayerRef::content follows.
  TRY(add_relation(semantics::kPresents.kind(), layer, content));
  return layer;
}

}  // namespace tovana::scene
