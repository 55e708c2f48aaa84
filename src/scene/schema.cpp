// The schema rules. The state is read only through its queries.

#include "scene/schema.hpp"

#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "scene/state.hpp"

#include <fmt/format.h>

#include <array>

namespace tovana::scene {

namespace semantics {

// A built-in relation name that fails RelationKind::create goes to base::panic instead of being
// returned as an error.
RelationKind RelationSpec::kind() const {
  auto kind = RelationKind::create(name);
  if (!kind) base::panic("built-in relation kind is valid");
  return *std::move(kind);
}

RegionKind region_kind(std::string_view name) {
  auto kind = RegionKind::create(name);
  if (!kind) base::panic("built-in region kind is valid");
  return *std::move(kind);
}

}  // namespace semantics

namespace schema {

namespace {

// One bit per known component key. mask_of ORs them over an entity's components so each rule below
// is a bit test: an entity with Geometry and Region gets 0x10 | 0x4000 = 0x4010.
constexpr std::uint32_t kProject = 0x1;
constexpr std::uint32_t kPage = 0x2;
constexpr std::uint32_t kGroup = 0x4;
constexpr std::uint32_t kTextGroup = 0x8;
constexpr std::uint32_t kGeometry = 0x10;
constexpr std::uint32_t kRasterLayer = 0x20;
constexpr std::uint32_t kVisibility = 0x40;
constexpr std::uint32_t kSourceText = 0x80;
constexpr std::uint32_t kTextContent = 0x100;
constexpr std::uint32_t kTextLayout = 0x200;
constexpr std::uint32_t kOcr = 0x400;
constexpr std::uint32_t kTranslation = 0x800;
constexpr std::uint32_t kTextRole = 0x1000;
constexpr std::uint32_t kTypography = 0x2000;
constexpr std::uint32_t kRegion = 0x4000;
constexpr std::uint32_t kDetection = 0x8000;
constexpr std::uint32_t kAssets = 0x10000;
constexpr std::uint32_t kEntityOrigin = 0x20000;

// What a group may not carry besides its group components.
constexpr std::uint32_t kGroupForbidden = 0x1A732 | kRegion;

// Checks only that the record decodes as T under the given context; the decoded value is
// discarded.
template <Component T>
Status check_decodes(const ComponentRecord& record, const ReferenceContext& context) {
  TRY(codec::decode<T>(record, context));
  return {};
}

// Ties a component key to its bit in the mask and to the decode check that validate_components
// runs for it.
struct KeyRule {
  std::string_view key;
  std::uint32_t bit;
  Status (*decode)(const ComponentRecord&, const ReferenceContext&);
};

// Searched linearly by rule_for, which returns the first entry whose key matches.
constexpr std::array<KeyRule, 18> kRules{{
    {Project::kKey, kProject, &check_decodes<Project>},
    {Page::kKey, kPage, &check_decodes<Page>},
    {Group::kKey, kGroup, &check_decodes<Group>},
    {TextGroup::kKey, kTextGroup, &check_decodes<TextGroup>},
    {Geometry::kKey, kGeometry, &check_decodes<Geometry>},
    {RasterLayer::kKey, kRasterLayer, &check_decodes<RasterLayer>},
    {Visibility::kKey, kVisibility, &check_decodes<Visibility>},
    {SourceText::kKey, kSourceText, &check_decodes<SourceText>},
    {TextContent::kKey, kTextContent, &check_decodes<TextContent>},
    {TextLayout::kKey, kTextLayout, &check_decodes<TextLayout>},
    {OcrAnalysis::kKey, kOcr, &check_decodes<OcrAnalysis>},
    {Translation::kKey, kTranslation, &check_decodes<Translation>},
    {TextRole::kKey, kTextRole, &check_decodes<TextRole>},
    {Typography::kKey, kTypography, &check_decodes<Typography>},
    {Region::kKey, kRegion, &check_decodes<Region>},
    {DetectionAnalysis::kKey, kDetection, &check_decodes<DetectionAnalysis>},
    {Assets::kKey, kAssets, &check_decodes<Assets>},
    {EntityOrigin::kKey, kEntityOrigin, &check_decodes<EntityOrigin>},
}};

// Null for a key with no rule; such keys give mask bit 0 and are not decoded by
// validate_components.
const KeyRule* rule_for(std::string_view key) {
  for (const auto& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// Unknown keys add 0, so the mask reflects only the keys listed in kRules.
std::uint32_t mask_of(const ComponentList& components) {
  std::uint32_t mask = 0;
  for (const auto& entry : components)
    mask |= component_mask(entry.first.text());
  return mask;
}

Error invalid(std::string message) {
  return Error::invalid(std::move(message));
}

// An entity carrying TextGroup must also be a group, carry none of the group-forbidden components,
// sit directly under its page, and share its language with no other text group there. When groups
// is given, its decode results spare decoding every other group.
Status validate_text_group(const State& state, const PageState& page, const EntityNode& node,
                           std::uint32_t mask, const std::optional<EntityId>& parent,
                           const PageTextGroups* groups) {
  const EntityId& id = node.id;
  if (!(mask & kGroup)) {
    return make_unexpected(
        invalid(fmt::format("text group {} does not carry the group component", id.to_string())));
  }
  if (mask & kGroupForbidden) {
    return make_unexpected(invalid(fmt::format(
        "group {} also carries content, analysis, or layer components", id.to_string())));
  }
  // The node is at hand, and with it its page and its record: no lookups through the State.
  const EntityId& page_id = page.id();
  // Fails both for an entity with no parent and for one nested under any entity other than the
  // page.
  if (!parent || *parent != page_id) {
    return make_unexpected(
        invalid(fmt::format("text group {} is not a direct child of its page", id.to_string())));
  }
  const ComponentRecord* own = node.component(TextGroup::kKey);
  // Without a TextGroup record there is no language to compare, so the check ends successfully.
  if (own == nullptr) return {};
  // When the census holds this entity, its stored decode result is reused: a failure returns that
  // same error, and a success is compared with the other groups through check_others.
  if (groups != nullptr) {
    // The census decoded this very record already, the same way.
    if (const Result<TextGroup>* decoded = groups->decoded(id)) {
      if (!*decoded) return make_unexpected(decoded->error());
      return groups->check_others(id, **decoded);
    }
  }
  const TextGroup group = TRY(codec::decode<TextGroup>(*own, ReferenceContext::accept_all()));
  // A census without this entity still serves: check_others then treats every recorded group as
  // another one.
  if (groups != nullptr) return groups->check_others(id, group);
  // Without a census every other text group on the page is decoded here, so checking all groups of
  // a page costs work quadratic in their number.
  for (const EntityId& other : page.entities_with(TextGroup::kKey)) {
    if (other == id) continue;
    const ComponentRecord* record = TRY(state.component(other, TextGroup::kKey));
    if (record == nullptr) continue;
    const TextGroup theirs = TRY(codec::decode<TextGroup>(*record, ReferenceContext::accept_all()));
    if (theirs.language.text() == group.language.text()) {
      return make_unexpected(invalid(fmt::format("page {} contains two text groups for {}",
                                                 page_id.to_string(), group.language.text())));
    }
  }
  return {};
}

bool is_kind(const Relation& relation, const semantics::RelationSpec& relation_kind) {
  return relation.kind.text() == relation_kind.name;
}

// The built-in kinds that allow one relation per source.
bool once_per_source(const Relation& relation) {
  return is_kind(relation, semantics::kFitsTo) || is_kind(relation, semantics::kFlowsIn) ||
         is_kind(relation, semantics::kPresents) || is_kind(relation, semantics::kRecognizedFrom);
}

// Counts the source's outgoing relations whose kind text equals relation's, the relation itself
// included when it is stored; ids without relation state are skipped.
std::size_t count_outgoing_of_kind(const State& state, const Relation& relation) {
  std::size_t count = 0;
  for (const RelationId& id : state.outgoing_relations(relation.source)) {
    const RelationState* r = state.relation(id);
    if (r != nullptr && r->relation.kind.text() == relation.kind.text()) ++count;
  }
  return count;
}

}  // namespace

std::uint32_t component_mask(std::string_view key) {
  const KeyRule* rule = rule_for(key);
  return rule == nullptr ? 0 : rule->bit;
}

// Only keys with a rule are decoded; the first failing decode is returned, and unknown keys pass
// unchecked.
Status validate_components(const ComponentList& components, const ReferenceContext& context) {
  for (const auto& entry : components) {
    if (const KeyRule* rule = rule_for(entry.first.text()))
      TRY(rule->decode(entry.second, context));
  }
  return {};
}

namespace {

// The checks run in a fixed order and the first failure wins: pairing rules for every entity, then
// text groups, plain groups, text-group children, and last text content, regions, text layers and
// leftover typography or analysis.
Status validate_node(const State& state, const PageState* page, const EntityNode* node,
                     const PageTextGroups* groups) {
  const EntityId& id = node->id;
  // The parent straight from the node: looking up the entity's position among its siblings would
  // make validating a page quadratic in the number of siblings.
  const std::uint32_t mask = mask_of(node->components);
  std::optional<EntityId> parent;
  bool under_text_group = false;
  if (node->parent) {
    // The parent is in the same page: its node is at hand.
    const EntityNode& parent_node = page->node(*node->parent);
    parent = parent_node.id;
    // Being under a text group depends only on the parent carrying a TextGroup record, not on that
    // record decoding.
    under_text_group = parent_node.components.contains(TextGroup::kKey);
  }
  // The id's text only for a failure: formatting it for every entity is a good part of
  // validating a large project.
  const auto text = [&id] { return id.to_string(); };
  auto fail = [](std::string message) -> Status {
    return make_unexpected(Error::invalid(std::move(message)));
  };

  // Either bit without kTextContent fails: SourceText alone gives mask 0x80, and 0x80 &
  // kTextContent is 0.
  if ((mask & (kSourceText | kTextRole)) && !(mask & kTextContent)) {
    return fail(fmt::format("entity {} carries text content data but is not text content", text()));
  }
  if ((mask & kTranslation) && !(mask & kTextLayout)) {
    return fail(fmt::format("entity {} has a translation but is not a text layer", text()));
  }
  // Text groups are checked entirely by validate_text_group, so none of the later rules apply to
  // them.
  if (mask & kTextGroup) return validate_text_group(state, *page, *node, mask, parent, groups);
  // A plain group passes once it has no forbidden component and is not a child of a text group.
  if (mask & kGroup) {
    if (mask & kGroupForbidden) {
      return fail(
          fmt::format("group {} also carries content, analysis, or layer components", text()));
    }
    if (under_text_group)
      return fail(fmt::format("text group child {} is not a text layer", text()));
    return {};
  }
  // Together with the next check: every non-group child of a text group must be a text layer, and
  // every text layer must be such a child.
  if (under_text_group && !(mask & kTextLayout)) {
    return fail(fmt::format("text group child {} is not a text layer", text()));
  }
  if (!under_text_group && (mask & kTextLayout)) {
    return fail(fmt::format("text layer {} is not contained by a page text group", text()));
  }
  // Text content passes unless it also carries geometry, layout, analysis, translation, typography
  // or region components.
  if (mask & kTextContent) {
    if (mask &
        (kGeometry | kTextLayout | kOcr | kTranslation | kTypography | kRegion | kDetection)) {
      return fail(fmt::format(
          "text content entity {} also carries analysis or presentation components", text()));
    }
    return {};
  }
  // A region needs geometry and no text presentation or content components; OCR and detection
  // results are allowed on it.
  if (mask & kRegion) {
    if (mask & (kTypography | kTextLayout | kSourceText | kTranslation)) {
      return fail(fmt::format(
          "analysis region {} also carries text presentation or content components", text()));
    }
    if (!(mask & kGeometry)) return fail(fmt::format("analysis region {} has no geometry", text()));
    return {};
  }
  // Reached only under a text group, by the checks above; a text layer may not carry source text,
  // detection or OCR.
  if (mask & kTextLayout) {
    if (mask & (kSourceText | kDetection | kOcr)) {
      return fail(fmt::format("text layer {} also carries content or analysis components", text()));
    }
    return {};
  }
  // Typography here sits on an entity that is not a text layer, text content or region.
  if (mask & kTypography)
    return fail(fmt::format("entity {} has typography but is not a text layer", text()));
  // OCR and detection are accepted only on regions, which have returned above.
  if (mask & (kOcr | kDetection)) {
    return fail(fmt::format("entity {} has analysis results but is not a region", text()));
  }
  return {};
}

// A failed page or node lookup is returned before any rule runs.
Status validate_entity_with(const State& state, const EntityId& id, const PageTextGroups* groups) {
  const PageState* page = TRY(state.page_containing(id));
  const EntityNode* node = TRY(page->entity(id));
  return validate_node(state, page, node, groups);
}

}  // namespace

Status validate_entity(const State& state, const EntityId& id) {
  return validate_entity_with(state, id, nullptr);
}

Status validate_entity(const State& state, const EntityId& id, const PageTextGroups& groups) {
  return validate_entity_with(state, id, &groups);
}

// For callers already holding the page and node, skipping both lookups.
Status validate_entity(const State& state, const PageState& page, const EntityNode& node,
                       const PageTextGroups& groups) {
  return validate_node(state, &page, &node, &groups);
}

// Decodes each text group on the page once, indexing results by entity and by language; a page
// that cannot be found yields an empty census.
PageTextGroups PageTextGroups::of(const State& state, const EntityId& page) {
  PageTextGroups out(page);
  auto found = state.page(page);
  if (!found) return out;
  const PageState& page_state = **found;
  const std::vector<EntityId> ids = page_state.entities_with(TextGroup::kKey);
  out.decoded_.reserve(ids.size());
  out.position_.reserve(ids.size());
  out.by_language_.reserve(ids.size());
  for (const EntityId& id : ids) {
    auto node = page_state.entity(id);
    const ComponentRecord* record = node ? (*node)->component(TextGroup::kKey) : nullptr;
    // Entities whose node or record is missing get no position, so decoded and check_others treat
    // them as outside the census.
    if (record == nullptr) continue;
    const std::size_t at = out.decoded_.size();
    out.position_.emplace(id, at);
    // Failed decodes are stored too, so decoded can hand the same error back to
    // validate_text_group.
    out.decoded_.push_back(codec::decode<TextGroup>(*record, ReferenceContext::accept_all()));
    if (!out.decoded_.back()) {
      // Only the earliest failing position is kept; later failures are never reported by
      // check_others.
      if (!out.first_failure_) out.first_failure_ = at;
      continue;
    }
    auto& positions = out.by_language_[out.decoded_.back()->language.text()];
    // Two positions per language suffice to find one other than any given entity: English groups
    // at 0, 2 and 5 keep [0, 2], so 0 finds 2 and 5 finds 0.
    if (positions.size() < 2) positions.push_back(at);
  }
  return out;
}

// Null when the entity was not recorded; validate_text_group then decodes the record itself.
const Result<TextGroup>* PageTextGroups::decoded(const EntityId& entity) const {
  auto at = position_.find(entity);
  return at == position_.end() ? nullptr : &decoded_[at->second];
}

// Reports whichever comes first in census order: another group's failed decode or another group
// with own's language.
Status PageTextGroups::check_others(const EntityId& entity, const TextGroup& own) const {
  auto self = position_.find(entity);
  // For an entity outside the census, decoded_.size() matches no stored position, so every
  // recorded group counts as another.
  const std::size_t mine = self == position_.end() ? decoded_.size() : self->second;
  std::optional<std::size_t> same;
  auto it = by_language_.find(own.language.text());
  if (it != by_language_.end()) {
    for (std::size_t at : it->second) {
      if (at != mine) {
        same = at;
        break;
      }
    }
  }
  std::optional<std::size_t> failure = first_failure_;
  // The entity's own failed decode is not reported here; validate_text_group returns it before
  // calling this.
  if (failure && *failure == mine) failure.reset();
  // A failure at 1 with a same-language group at 3 returns the decode error; with that group at 0
  // instead, the duplicate is reported.
  if (failure && (!same || *failure < *same)) {
    return make_unexpected(decoded_[*failure].error());
  }
  if (same) {
    return make_unexpected(invalid(fmt::format("page {} contains two text groups for {}",
                                               page_.to_string(), own.language.text())));
  }
  return {};
}

// Only the five built-in kinds below constrain endpoints; any other kind passes once
// relation.validate succeeds.
Status validate_relation_endpoints(const State& state, const Relation& relation,
                                   const ReferenceContext& context) {
  TRY(relation.validate(context));
  const bool inside = is_kind(relation, semantics::kInside);
  const bool fits_to = is_kind(relation, semantics::kFitsTo);
  const bool flows_in = is_kind(relation, semantics::kFlowsIn);
  const bool presents = is_kind(relation, semantics::kPresents);
  const bool recognized_from = is_kind(relation, semantics::kRecognizedFrom);
  if (!(inside || fits_to || flows_in || presents || recognized_from)) return {};

  auto source = state.entity(relation.source);
  auto target = state.entity(relation.target);
  // A missing endpoint gives mask 0, so it fails as incompatible endpoints rather than as a lookup
  // error.
  const std::uint32_t from = source ? mask_of((*source)->components) : 0;
  const std::uint32_t to = target ? mask_of((*target)->components) : 0;
  // True only when every bit of bits is set in mask.
  auto has = [](std::uint32_t mask, std::uint32_t bits) { return (mask & bits) == bits; };

  bool ok = false;
  if (inside) {
    ok = has(from, kRegion | kGeometry) && has(to, kRegion | kGeometry);
  } else if (fits_to || flows_in) {
    ok = has(from, kTextLayout) && has(to, kRegion | kGeometry);
    // The target's region kind must be the text region for fits-to and the bubble region for
    // flows-in; a target without Region already failed the mask test.
    const ComponentRecord* record = target ? (*target)->component(Region::kKey) : nullptr;
    if (record != nullptr) {
      const Region region = TRY(codec::decode<Region>(*record, context));
      const std::string_view wanted = fits_to ? semantics::kTextRegion : semantics::kBubbleRegion;
      ok = ok && region.kind.text() == wanted;
    }
  } else if (presents) {
    ok = has(from, kTextLayout) && has(to, kTextContent);
  } else {
    // recognized-from runs from text content to a region, which needs no geometry here.
    ok = has(from, kTextContent) && has(to, kRegion);
  }
  if (!ok) {
    return make_unexpected(Error::invalid(
        fmt::format("relation {} has incompatible endpoints", relation.kind.text())));
  }
  return {};
}

// A text layer may not hold both fits-to and flows-in outgoing relations; only the opposite kind
// is searched, so relation never conflicts with itself.
Status validate_automatic_placement(const State& state, const Relation& relation) {
  const semantics::RelationSpec* other = nullptr;
  if (is_kind(relation, semantics::kFitsTo)) other = &semantics::kFlowsIn;
  if (is_kind(relation, semantics::kFlowsIn)) other = &semantics::kFitsTo;
  if (other == nullptr) return {};
  for (const RelationId& id : state.outgoing_relations(relation.source)) {
    const RelationState* r = state.relation(id);
    if (r != nullptr && is_kind(r->relation, *other)) {
      return make_unexpected(
          Error::invalid(fmt::format("text layer {} has conflicting automatic placement relations",
                                     relation.source.to_string())));
    }
  }
  return {};
}

Status validate_relation(const State& state, const Relation& relation,
                         const ReferenceContext& context) {
  TRY(validate_relation_endpoints(state, relation, context));
  TRY(validate_automatic_placement(state, relation));
  // The count includes relation as a stored one, so 2 means another of its kind exists.
  if (once_per_source(relation) && count_outgoing_of_kind(state, relation) >= 2) {
    return make_unexpected(Error::invalid(fmt::format(
        "entity {} has multiple {} relations", relation.source.to_string(), relation.kind.text())));
  }
  return {};
}

Status validate_new_relation(const State& state, const Relation& relation,
                             const ReferenceContext& context) {
  TRY(validate_relation_endpoints(state, relation, context));
  TRY(validate_automatic_placement(state, relation));
  // relation is not counted, so any existing one of its kind is already too many.
  if (once_per_source(relation) && count_outgoing_of_kind(state, relation) >= 1) {
    return make_unexpected(Error::invalid(fmt::format(
        "entity {} already has a {} relation", relation.source.to_string(), relation.kind.text())));
  }
  return {};
}

}  // namespace schema
}  // namespace tovana::scene
