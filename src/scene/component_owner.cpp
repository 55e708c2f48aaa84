/*
 * Writes an owner's encoded form (revision, then variant index, then any id) and renders it as
 * text for diagnostics.
 */
#include "scene/component_owner.hpp"

namespace tovana::scene {

void ComponentOwner::write(base::Writer& w) const {
  w.revision(1);
  // The index follows the Variant's alternatives: 0 project, 1 entity, 2 relation; a project
  // writes no id.
  w.variant(static_cast<std::uint32_t>(owner_.index()));
  if (const EntityId* id = entity()) id->write(w);
  if (const RelationId* id = relation()) id->write(w);
}

std::string ComponentOwner::debug_string() const {
  if (const EntityId* id = entity()) return "entity " + id->to_string();
  if (const RelationId* id = relation()) return "relation " + id->to_string();
  return "project";
}

}  // namespace tovana::scene
