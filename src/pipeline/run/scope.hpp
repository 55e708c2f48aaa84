#pragma once
// What a run covers: the whole project, some pages, one rectangle of one page, or some entities
// and what is linked to them; its JSON form, as the `process` command receives it; and what the
// run makes of it against the snapshot it starts from.
//
//   {"scope": "pages", "value": ["0190…"]}         or ["pages", ["0190…"]]
//   {"scope": "region", "value": {"page": "0190…", "bounds": [10, 20, 300, 400]}}
//
// Reading checks only the form. Whether the pages exist and the bounds make sense is judged by
// normalize, against the run's snapshot.

#include "pipeline/run/error.hpp"
#include "pipeline/run/stage.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::pipeline::scope {

using scene::EntityId;

// A rectangle in page pixels: the top-left corner, then the size.
// The scope types have constructors: a request travels into the run's coroutine, and GCC 12
// destroys an aggregate built inside a co_await expression twice.
struct Bounds {
  Bounds() = default;
  Bounds(double x, double y, double width, double height)
      : x(x), y(y), width(width), height(height) {}

  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Whether the pixel at (col, row), the unit square from its corner, overlaps the rectangle.
  bool touches_pixel(std::uint32_t col, std::uint32_t row) const {
    const double c = col, r = row;
    return y < r + 1 && y + height > r && x < c + 1 && x + width > c;
  }

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Project {
  Project() {}
  friend bool operator==(const Project&, const Project&) = default;
};
struct Pages {
  Pages() = default;
  explicit Pages(std::vector<EntityId> ids) : ids(std::move(ids)) {}
  std::vector<EntityId> ids;
  friend bool operator==(const Pages&, const Pages&) = default;
};
struct Region {
  Region(EntityId page, Bounds bounds) : page(page), bounds(bounds) {}
  EntityId page;
  Bounds bounds;
  friend bool operator==(const Region&, const Region&) = default;
};
// Not allowed with detection or inpainting.
struct Entities {
  Entities() = default;
  explicit Entities(std::vector<EntityId> ids) : ids(std::move(ids)) {}
  std::vector<EntityId> ids;
  friend bool operator==(const Entities&, const Entities&) = default;
};

using Scope = std::variant<Project, Pages, Region, Entities>;

// An object {"scope": name, "value": content} with the keys in either order and others ignored,
// or a two-element array [name, content].
Read<Scope> read_scope(const nlohmann::ordered_json& value);
// An object with the four fields, or an array of exactly four numbers.
Read<Bounds> read_bounds(const nlohmann::ordered_json& value);
// Any text form of a UUID: hyphenated, 32 plain digits, braced, or with a "urn:uuid:" prefix.
Read<EntityId> read_entity_id(const nlohmann::ordered_json& value);

// The relation kinds that carry an entity scope from one entity to another.
inline constexpr std::array<std::string_view, 5> kScopeRelations = {
    "dev.tovana.relation.inside", "dev.tovana.relation.fits-to", "dev.tovana.relation.presents",
    "dev.tovana.relation.flows-in", "dev.tovana.relation.recognized-from"};

// A scope checked against one snapshot.
struct NormalizedScope {
  // Only for a region scope.
  std::optional<std::pair<EntityId, Bounds>> region;
  // In the project's page order, each once.
  std::shared_ptr<const std::vector<EntityId>> pages;
  // Only for an entity scope.
  std::shared_ptr<const std::set<EntityId>> entities;
};

// Checks the scope against the snapshot for a run of these stages. Its failures carry no stage.
tl::expected<NormalizedScope, PipelineError> normalize(const scene::Snapshot& snapshot,
                                                       const Scope& scope,
                                                       std::span<const Stage> stages);

// The page that holds the entity, walking up its parents; "entity is not contained by a page"
// when the walk ends elsewhere.
tl::expected<EntityId, ErrorChain> containing_page(const scene::Snapshot& snapshot,
                                                   const EntityId& entity);

// Whether a stage job on `page` may touch the entity: it must lie on the page, be in the entity
// set when there is one, and otherwise overlap the region with positive area when there is one
// (an entity without geometry lies in no region).
tl::expected<bool, ErrorChain> contains_entity(const scene::Snapshot& snapshot,
                                               const EntityId& page,
                                               const std::set<EntityId>* entities,
                                               const std::optional<Bounds>& region,
                                               const EntityId& entity);

}  // namespace tovana::pipeline::scope
