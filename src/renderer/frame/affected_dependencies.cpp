/*
 * Turns one commit's scene::Change into sets keyed the way the RenderDependency variants name
 * scene items, then matches dependency lists against those sets. create fills the sets once and
 * reads relation endpoints from the snapshot taken after the commit. intersects visits each
 * dependency and stops at the first hit. A change to the project's own components sets all_, which
 * makes every list stale.
 */
#include "renderer/frame/affected_dependencies.hpp"

#include "base/try.hpp"

namespace tovana::renderer {
namespace {

// True only when the entity has an entry and that entry holds the name.
bool holds(const std::unordered_map<scene::EntityId, std::unordered_set<std::string>>& map,
           const scene::EntityId& entity, const std::string& name) {
  const auto found = map.find(entity);
  return found != map.end() && found->second.contains(name);
}

}  // namespace

expected<AffectedDependencies, Error> AffectedDependencies::create(const scene::Snapshot& snapshot,
                                                                   const scene::Change& change) {
  AffectedDependencies out;
  for (const scene::EntityChange& entity : change.entities)
    out.entities_.insert(entity.entity);
  out.structure_.insert(change.structure.begin(), change.structure.end());
  for (const scene::ComponentChange& component : change.components) {
    if (component.owner.is_project()) {
      out.all_ = true;
    } else if (const scene::EntityId* entity = component.owner.entity()) {
      out.components_[*entity].insert(std::string(component.key.text()));
    } else if (const scene::RelationId* relation = component.owner.relation()) {
      out.relations_.insert(*relation);
    }
  }
  for (const scene::RelationChange& relation : change.relations) {
    out.relations_.insert(relation.relation);
    if (relation.kind == scene::RelationChangeKind::Removed) continue;
    // Inserted or re-valued relations are read so their kind can be filed under both ends. A
    // failed read aborts the whole creation with the scene error.
    const scene::RelationRef read = TRY(snapshot.relation(relation.relation));
    const scene::Relation& value = read.value();
    // Filing the kind under both source and target lets RelationsFrom and RelationsTo dependencies
    // match a relation they never named by id.
    out.relations_from_[value.source].insert(value.kind.text());
    out.relations_to_[value.target].insert(value.kind.text());
  }
  return out;
}

bool AffectedDependencies::intersects(const std::vector<RenderDependency>& dependencies) const {
  if (all_) return true;
  struct Visitor {
    const AffectedDependencies& set;
    bool operator()(const dependency::Entity& d) const { return set.entities_.contains(d.id); }
    bool operator()(const dependency::Children& d) const { return set.structure_.contains(d.id); }
    bool operator()(const dependency::Component& d) const {
      return holds(set.components_, d.id, d.key);
    }
    bool operator()(const dependency::Relation& d) const { return set.relations_.contains(d.id); }
    bool operator()(const dependency::RelationsFrom& d) const {
      return holds(set.relations_from_, d.id, d.kind);
    }
    bool operator()(const dependency::RelationsTo& d) const {
      return holds(set.relations_to_, d.id, d.kind);
    }
    bool operator()(const dependency::Blob&) const { return false; }
    bool operator()(const dependency::Family&) const { return false; }
  };
  const Visitor visitor{*this};
  for (const RenderDependency& dependency : dependencies) {
    // The loop stops at the first touched dependency. An empty list is never stale unless all_ is
    // set.
    if (std::visit(visitor, dependency)) return true;
  }
  return false;
}

}  // namespace tovana::renderer
