/*
 * Turns one patch's operations into a Change without consulting any State. Each operation is
 * passed, according to its kind, to a Summary. The Summary keeps ordered maps and a set: whether
 * each entity existed before and after, which ids changed place, the latest change kind per
 * component, and the change kind per relation. finish then turns these into the ascending lists of
 * the Change. It runs once, after every operation has been noted.
 */
#include "scene/change.hpp"

#include "base/overloaded.hpp"

#include <map>
#include <set>
#include <type_traits>
#include <utility>

namespace tovana::scene {

namespace {

class Summary {
 public:
  void insertion(const EntityId& id) { note(id, false, true); }
  void removal(const EntityId& id) { note(id, true, false); }
  void place(const EntityId& id) { structure_.insert(id); }

  // Absent before and present after gives Inserted, the reverse gives Removed, and anything else
  // gives Updated. insert_or_assign lets the last operation on an (owner, key) pair decide the
  // kind, so Inserted followed by Updated ends as Updated.
  void component(const Operation::SetComponent& op) {
    ComponentChangeKind kind = ComponentChangeKind::Updated;
    if (!op.before && op.after) kind = ComponentChangeKind::Inserted;
    if (op.before && !op.after) kind = ComponentChangeKind::Removed;
    components_.insert_or_assign(std::pair(op.owner, op.key), kind);
  }
  // The last insertion or removal wins, so a relation inserted and then removed is reported as
  // Removed.
  void relation(const RelationId& id, RelationChangeKind kind) {
    relations_.insert_or_assign(id, kind);
  }
  // A re-valued relation keeps what an earlier operation made of it.
  void relation_value(const RelationId& id) {
    relations_.try_emplace(id, RelationChangeKind::Updated);
  }

  // Callable only on an rvalue Summary, as from_operations does once it has noted all operations.
  Change finish(storage::Revision base_revision, storage::Revision revision) && {
    Change change(base_revision, revision);
    for (const auto& [id, flags] : entities_) {
      // An id inserted and then removed goes from {false, true} to {false, false} and is skipped.
      // An id removed and then re-inserted goes from {true, false} to {true, true} and is also
      // skipped.
      if (flags.existed == flags.exists) continue;
      change.entities.push_back(
          {id, flags.exists ? EntityChangeKind::Inserted : EntityChangeKind::Removed});
    }
    change.structure.assign(structure_.begin(), structure_.end());
    change.components.reserve(components_.size());
    for (const auto& [owner_and_key, kind] : components_)
      change.components.push_back({owner_and_key.second, owner_and_key.first, kind});
    change.relations.reserve(relations_.size());
    for (const auto& [id, kind] : relations_)
      change.relations.push_back({id, kind});
    return change;
  }

 private:
  struct Presence {
    bool existed;
    bool exists;
  };

  // The first insertion or removal of an id fixes whether it existed before; every later one
  // only whether it exists after.
  void note(const EntityId& id, bool existed, bool exists) {
    auto [it, first] = entities_.try_emplace(id, Presence{existed, exists});
    if (!first) it->second.exists = exists;
  }

  // The std::map and std::set keys provide the ascending order of every list that finish builds.
  std::map<EntityId, Presence> entities_;
  std::set<EntityId> structure_;
  std::map<std::pair<ComponentOwner, ComponentKey>, ComponentChangeKind> components_;
  std::map<RelationId, RelationChangeKind> relations_;
};

}  // namespace

static_assert(!std::is_aggregate_v<Change>);

Change Change::from_operations(storage::Revision base_revision, storage::Revision revision,
                               std::span<const Operation> operations) {
  Summary summary;
  for (const Operation& operation : operations) {
    std::visit(base::Overloaded{
                   [&](const Operation::InsertPage& op) {
                     summary.insertion(op.page);
                     // Inserting or removing a page changes the page order, so the page itself is
                     // placed.
                     summary.place(op.page);
                   },
                   [&](const Operation::RemovePage& op) {
                     summary.removal(op.page);
                     summary.place(op.page);
                   },
                   [&](const Operation::MovePage& op) { summary.place(op.page); },
                   [&](const Operation::InsertEntity& op) {
                     summary.insertion(op.entity);
                     // The new entity and the page whose tree it joins both change structure.
                     summary.place(op.page);
                     summary.place(op.entity);
                   },
                   [&](const Operation::RemoveLeaf& op) {
                     summary.removal(op.entity);
                     summary.place(op.page);
                     summary.place(op.entity);
                   },
                   [&](const Operation::MoveEntity& op) {
                     // The moved entity, its old page and parent, and its new page and parent are
                     // all placed. The set keeps only one of any repeated id.
                     for (const EntityId* id :
                          {&op.entity, &op.from_page, &op.from_parent, &op.to_page, &op.to_parent})
                       summary.place(*id);
                   },
                   [&](const Operation::SetComponent& op) { summary.component(op); },
                   [&](const Operation::InsertRelation& op) {
                     summary.relation(op.relation, RelationChangeKind::Inserted);
                   },
                   [&](const Operation::RemoveRelation& op) {
                     summary.relation(op.relation, RelationChangeKind::Removed);
                   },
                   [&](const Operation::SetRelation& op) { summary.relation_value(op.relation); },
               },
               operation.variant());
  }
  return std::move(summary).finish(base_revision, revision);
}

}  // namespace tovana::scene
