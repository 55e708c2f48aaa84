/*
 * Parses a run's scope from JSON and resolves it against a snapshot into the ordered pages the run
 * covers, plus an entity set or a region where the scope has one. read_scope accepts an adjacently
 * tagged object ({"scope": ..., "value": ...}) or a two-element array, and dispatches through
 * read_scope_name and read_content. normalize checks the scope against the project.
 * contains_entity climbs parents with containing_page and decides whether an entity on a page
 * falls within an entity set or region. Every failure is returned as a value, with TRY passing the
 * first error up.
 */
#include "pipeline/run/scope.hpp"

#include "pipeline/run/geometry.hpp"
#include "pipeline/run/json_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <deque>

namespace tovana::pipeline::scope {
namespace {

using json_read::Json;

// Quoted in the unknown-variant error; read_scope_name checks the same four names.
constexpr std::string_view kScopes = "`project`, `pages`, `region`, `entities`";

Read<std::vector<EntityId>> read_ids(const Json& value) {
  if (!value.is_array()) return make_unexpected(json_read::invalid_type(value, "a sequence"));
  std::vector<EntityId> out;
  // The first malformed id fails the whole list; duplicates and order are kept as given.
  for (const Json& item : value) {
    const EntityId id = TRY(read_entity_id(item));
    out.push_back(id);
  }
  return out;
}

Read<double> read_number(const Json& value) {
  if (!value.is_number()) return make_unexpected(json_read::invalid_type(value, "f64"));
  return value.get<double>();
}

Read<Region> read_region(const Json& value) {
  if (!value.is_object()) {
    return make_unexpected(json_read::invalid_type(value, "struct variant Scope::Region"));
  }
  std::optional<EntityId> page;
  std::optional<Bounds> bounds;
  // Keys other than page and bounds are ignored. A missing page is reported before a missing
  // bounds.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "page") {
      const EntityId id = TRY(read_entity_id(it.value()));
      page = id;
    } else if (it.key() == "bounds") {
      const Bounds b = TRY(read_bounds(it.value()));
      bounds = b;
    }
  }
  if (!page) return make_unexpected(json_read::missing_field("page"));
  if (!bounds) return make_unexpected(json_read::missing_field("bounds"));
  return Region{*page, *bounds};
}

// The content of a scope of the named variant; `content` is null when there was none.
Read<Scope> read_content(std::string_view variant, const Json* content) {
  if (variant == "project") {
    // A project scope carries no content: an absent or null value is accepted, anything else is a
    // type error.
    if (content != nullptr && !content->is_null()) {
      return make_unexpected(json_read::invalid_type(*content, "unit variant Scope::Project"));
    }
    return Scope(Project{});
  }
  // Every other variant needs content. The region case falls through to the end because
  // read_scope_name admits only these four names.
  if (content == nullptr) return make_unexpected(json_read::missing_field("value"));
  if (variant == "pages") {
    std::vector<EntityId> ids = TRY(read_ids(*content));
    return Scope(Pages{std::move(ids)});
  }
  if (variant == "entities") {
    std::vector<EntityId> ids = TRY(read_ids(*content));
    return Scope(Entities{std::move(ids)});
  }
  const Region region = TRY(read_region(*content));
  return Scope(region);
}

Read<std::string> read_scope_name(const Json& value) {
  std::string text = TRY(json_read::identifier(value));
  if (text != "project" && text != "pages" && text != "region" && text != "entities") {
    return make_unexpected(json_read::unknown_variant(text, kScopes));
  }
  return text;
}

}  // namespace

Read<EntityId> read_entity_id(const Json& value) {
  if (!value.is_string()) {
    return make_unexpected(json_read::invalid_type(value, "a formatted UUID string"));
  }
  auto uuid = base::Uuid::parse_any(value.get_ref<const std::string&>());
  // The parser's own error text is appended to the message.
  if (!uuid) return make_unexpected(ArgumentError{"UUID parsing failed: " + uuid.error()});
  return EntityId::from_uuid(*uuid);
}

Read<Bounds> read_bounds(const Json& value) {
  if (value.is_object()) {
    std::optional<double> fields[4];
    static constexpr std::string_view kNames[4] = {"x", "y", "width", "height"};
    // Each key is matched against the four names; unknown keys are ignored, and a matching key
    // must hold a number.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (it.key() != kNames[i]) continue;
        const double v = TRY(read_number(it.value()));
        fields[i] = v;
      }
    }
    // Checked in x, y, width, height order, so an object missing both y and height reports y.
    for (std::size_t i = 0; i < 4; ++i) {
      if (!fields[i]) return make_unexpected(json_read::missing_field(kNames[i]));
    }
    return Bounds{*fields[0], *fields[1], *fields[2], *fields[3]};
  }
  if (value.is_array()) {
    double fields[4] = {};
    // Read positionally: a short array fails at the first absent index, e.g. [1, 2, 3] reports
    // length 3. A non-numeric element is reported before an overlong length.
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= value.size()) {
        return make_unexpected(
            json_read::invalid_length(value.size(), "struct Bounds with 4 elements"));
      }
      fields[i] = TRY(read_number(value[i]));
    }
    if (value.size() > 4) {
      return make_unexpected(json_read::invalid_length(value.size(), "fewer elements in array"));
    }
    return Bounds{fields[0], fields[1], fields[2], fields[3]};
  }
  return make_unexpected(json_read::invalid_type(value, "struct Bounds"));
}

Read<Scope> read_scope(const Json& value) {
  if (value.is_object()) {
    const auto tag = value.find("scope");
    if (tag == value.end()) return make_unexpected(json_read::missing_field("scope"));
    const std::string variant = TRY(read_scope_name(*tag));
    const auto content = value.find("value");
    return read_content(variant, content == value.end() ? nullptr : &*content);
  }
  if (value.is_array()) {
    // Needs at least tag and content. A longer array is rejected only after its content parsed, so
    // bad content wins over a bad length.
    if (value.size() < 2) {
      return make_unexpected(
          json_read::invalid_length(value.size(), "adjacently tagged enum Scope"));
    }
    const std::string variant = TRY(read_scope_name(value[0]));
    Scope out = TRY(read_content(variant, &value[1]));
    if (value.size() > 2) {
      return make_unexpected(json_read::invalid_length(value.size(), "fewer elements in array"));
    }
    return out;
  }
  return make_unexpected(json_read::invalid_type(value, "adjacently tagged enum Scope"));
}

// ---- Against a snapshot ----

tl::expected<EntityId, ErrorChain> containing_page(const scene::Snapshot& snapshot,
                                                   const EntityId& entity) {
  // Starts at the entity itself, so a page id returns itself; a parent chain that ends without
  // meeting a page fails.
  EntityId at = entity;
  while (true) {
    if (snapshot.page(at)) return at;
    const std::optional<EntityId> parent = TRY(snapshot.parent(at));
    if (!parent) return make_unexpected(ErrorChain("entity is not contained by a page"));
    at = *parent;
  }
}

tl::expected<bool, ErrorChain> contains_entity(const scene::Snapshot& snapshot,
                                               const EntityId& page,
                                               const std::set<EntityId>* entities,
                                               const std::optional<Bounds>& region,
                                               const EntityId& entity) {
  // The entity must sit on the given page. After that, an entity set decides alone and the region
  // is never consulted; with neither, every entity on the page counts.
  const EntityId holder = TRY(containing_page(snapshot, entity));
  if (holder != page) return false;
  if (entities != nullptr) return entities->count(entity) > 0;
  if (!region) return true;
  const scene::Result<std::vector<scene::Point>> read = geometry::points(snapshot, entity);
  if (!read) return make_unexpected(ErrorChain(read.error()));
  const std::vector<scene::Point>& points = *read;
  // An entity without points cannot overlap a region.
  if (points.empty()) return false;
  // NaN coordinates drop out of the box (fmin and fmax ignore them); a box made of NaN alone
  // stays NaN and then overlaps nothing, as every comparison with it is false.
  double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
  for (const scene::Point& p : points) {
    x0 = std::fmin(x0, p.x);
    y0 = std::fmin(y0, p.y);
    x1 = std::fmax(x1, p.x);
    y1 = std::fmax(y1, p.y);
  }
  const Bounds& r = *region;
  // Strict comparisons, so touching an edge is no overlap: region x 10 width 5 and points spanning
  // x 15..20 give 10 < 20 but 15 < 15 false.
  return r.x < x1 && x0 < r.x + r.width && y0 < r.y + r.height && r.y < y1;
}

namespace {

using Normalized = tl::expected<NormalizedScope, PipelineError>;

bool has_stage(std::span<const Stage> stages, Stage stage) {
  return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

// The snapshot's pages in page order that are in the set.
std::shared_ptr<const std::vector<EntityId>> in_page_order(const scene::Snapshot& snapshot,
                                                           const std::set<EntityId>& wanted) {
  auto out = std::make_shared<std::vector<EntityId>>();
  // Order comes from the snapshot's page order, not the input; wanted ids absent from that order
  // are dropped.
  for (const EntityId& page : snapshot.state().page_order()) {
    if (wanted.count(page) > 0) out->push_back(page);
  }
  return out;
}

bool spreads_scope(const scene::RelationKind& kind) {
  // Only relation kinds listed in kScopeRelations carry scope from one entity to another.
  for (std::string_view k : kScopeRelations) {
    if (kind.text() == k) return true;
  }
  return false;
}

Normalized entity_scope(const scene::Snapshot& snapshot, const Entities& scope,
                        std::span<const Stage> stages) {
  // Checked before the ids, so this error wins even for an empty scope.
  if (has_stage(stages, Stage::Detection) || has_stage(stages, Stage::Inpainting)) {
    return make_unexpected(
        PipelineError::plain("detection and inpainting do not support entity-only scope"));
  }
  if (scope.ids.empty()) return make_unexpected(PipelineError::plain("entity scope is empty"));
  // Sorting and unique remove repeated ids, so each is checked and expanded once.
  std::vector<EntityId> ids = scope.ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::set<EntityId> page_set;
  auto members = std::make_shared<std::set<EntityId>>();
  // Each id must exist and lie on a page. Its whole subtree joins the members and its page joins
  // the page set, so ids from several pages give several pages.
  for (const EntityId& id : ids) {
    auto found = snapshot.entity(id);
    if (!found) return make_unexpected(PipelineError(ErrorChain(found.error())));
    auto page = containing_page(snapshot, id);
    if (!page) return make_unexpected(PipelineError(std::move(page).error()));
    page_set.insert(*page);
    auto subtree = snapshot.subtree(id);
    if (!subtree) return make_unexpected(PipelineError(ErrorChain(subtree.error())));
    members->insert(subtree->begin(), subtree->end());
  }

  // Breadth-first closure: a scope-spreading relation of any member, in either direction, pulls in
  // both ends, and new ends are queued so their relations are followed too. The insert result
  // keeps known entities from being requeued, which ends the loop on cycles. Ends reached this way
  // are not expanded to their subtrees, and their pages are not added.
  std::deque<EntityId> queue(members->begin(), members->end());
  auto reach = [&](const scene::RelationRef& relation) {
    const scene::Relation& value = relation.value();
    if (!spreads_scope(value.kind)) return;
    for (const EntityId& end : {value.source, value.target}) {
      if (members->insert(end).second) queue.push_back(end);
    }
  };
  while (!queue.empty()) {
    const EntityId at = queue.front();
    queue.pop_front();
    for (const scene::RelationRef& relation : snapshot.relations_from(at))
      reach(relation);
    for (const scene::RelationRef& relation : snapshot.relations_to(at))
      reach(relation);
  }

  NormalizedScope out;
  out.pages = in_page_order(snapshot, page_set);
  out.entities = std::move(members);
  return out;
}

}  // namespace

Normalized normalize(const scene::Snapshot& snapshot, const Scope& scope,
                     std::span<const Stage> stages) {
  // A project scope takes every page in page order and sets no entity or region filter.
  if (std::holds_alternative<Project>(scope)) {
    NormalizedScope out;
    out.pages = std::make_shared<const std::vector<EntityId>>(snapshot.state().page_order().begin(),
                                                              snapshot.state().page_order().end());
    return out;
  }
  if (const auto* pages = std::get_if<Pages>(&scope)) {
    if (pages->ids.empty()) return make_unexpected(PipelineError::plain("page scope is empty"));
    // Every id must be a page of the snapshot. Repeated ids collapse in the set, and the result
    // follows page order.
    for (const EntityId& id : pages->ids) {
      auto page = snapshot.page(id);
      if (!page) return make_unexpected(PipelineError(ErrorChain(page.error())));
    }
    NormalizedScope out;
    out.pages = in_page_order(snapshot, std::set<EntityId>(pages->ids.begin(), pages->ids.end()));
    return out;
  }
  if (const auto* region = std::get_if<Region>(&scope)) {
    auto page = snapshot.page(region->page);
    if (!page) return make_unexpected(PipelineError(ErrorChain(page.error())));
    const Bounds& b = region->bounds;
    // isfinite rejects NaN and infinities first; then width and height must be strictly positive,
    // so a zero-width box fails.
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) ||
        !std::isfinite(b.height) || !(b.width > 0) || !(b.height > 0)) {
      return make_unexpected(PipelineError::plain("region bounds must be finite and non-empty"));
    }
    NormalizedScope out;
    out.region = std::pair(region->page, b);
    // A region scope covers exactly its one page.
    out.pages = std::make_shared<const std::vector<EntityId>>(1, region->page);
    return out;
  }
  // Any remaining alternative is Entities.
  return entity_scope(snapshot, std::get<Entities>(scope), stages);
}

}  // namespace tovana::pipeline::scope
