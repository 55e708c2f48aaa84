#pragma once
// Whose component a component operation concerns: the project, an entity or a relation.
//
// Owners order the project first, then entities, then relations; owners of one kind order by
// their ids. The encoded form is written only inside a patch identity, which is hashed and never
// read back: revision 1, the variant (0 project, 1 entity, 2 relation) and, for an entity or a
// relation, its id (revision 1 and the 16 bytes). A project owner is 2 bytes, the others 19.

#include "base/encoding.hpp"
#include "scene/id.hpp"

#include <compare>
#include <string>
#include <variant>

namespace tovana::scene {

class ComponentOwner {
 public:
  static ComponentOwner project() { return ComponentOwner(std::monostate{}); }
  static ComponentOwner for_entity(const EntityId& id) { return ComponentOwner(id); }
  static ComponentOwner for_relation(const RelationId& id) { return ComponentOwner(id); }

  bool is_project() const { return std::holds_alternative<std::monostate>(owner_); }
  // The owning entity or relation, or null when the owner is of the other kind.
  const EntityId* entity() const { return std::get_if<EntityId>(&owner_); }
  const RelationId* relation() const { return std::get_if<RelationId>(&owner_); }

  void write(base::Writer& w) const;
  // "project", "entity {id}" or "relation {id}", for diagnostics.
  std::string debug_string() const;

  friend auto operator<=>(const ComponentOwner&, const ComponentOwner&) = default;
  friend bool operator==(const ComponentOwner&, const ComponentOwner&) = default;

 private:
  using Variant = std::variant<std::monostate, EntityId, RelationId>;
  explicit ComponentOwner(Variant owner) : owner_(std::move(owner)) {}

  Variant owner_;
};

}  // namespace tovana::scene
