/*
 * Collects from the operations the pages they touched, the entities removed by leaf removal, the
 * relations named directly, and whether a project component was set. It validates those pages
 * first. It then checks every relation incident to an entity on a touched page or to a removed
 * entity, together with the directly named relations, and finally the project components. Ordered
 * sets keep each id once and give a repeatable order, so a relation reached by several routes is
 * checked once. Every step returns its first failure through TRY.
 */
#include "scene/commit_check.hpp"

#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "scene/schema.hpp"

#include <set>
#include <variant>
#include <vector>

namespace tovana::scene {

Status validate_touched(const State& state, std::span<const Operation> operations) {
  std::set<EntityId> pages;
  std::set<EntityId> removed;
  std::set<RelationId> relations;
  bool project = false;

  // A page that no longer holds the entity has been checked through the entity's removal.
  auto page_of = [&](const EntityId& entity) {
    if (auto page = state.page_for(entity)) pages.insert(*page);
  };
  auto ends_of = [&](const Relation& relation) {
    page_of(relation.source);
    page_of(relation.target);
  };
  for (const Operation& operation : operations) {
    std::visit(base::Overloaded{
                   [&](const Operation::InsertPage& op) { pages.insert(op.page); },
                   [&](const Operation::RemovePage& op) { removed.insert(op.page); },
                   [&](const Operation::MovePage& op) { pages.insert(op.page); },
                   [&](const Operation::InsertEntity& op) { pages.insert(op.page); },
                   [&](const Operation::RemoveLeaf& op) {
                     pages.insert(op.page);
                     // The leaf is no longer on any page walked below, so its relations are
                     // reached through this set instead.
                     removed.insert(op.entity);
                   },
                   [&](const Operation::MoveEntity& op) {
                     pages.insert(op.from_page);
                     pages.insert(op.to_page);
                   },
                   [&](const Operation::SetComponent& op) {
                     if (op.owner.is_project()) project = true;
                     if (const EntityId* entity = op.owner.entity()) page_of(*entity);
                     if (const RelationId* relation = op.owner.relation()) {
                       relations.insert(*relation);
                     }
                   },
                   [&](const Operation::InsertRelation& op) {
                     relations.insert(op.relation);
                     // Both endpoints add their pages; an endpoint that no page holds adds
                     // nothing.
                     ends_of(op.value);
                   },
                   [&](const Operation::RemoveRelation& op) { ends_of(op.value); },
                   [&](const Operation::SetRelation& op) {
                     relations.insert(op.relation);
                     // Old and new endpoints both count, so a page an endpoint left is validated
                     // as well as the page it joined.
                     ends_of(op.before);
                     ends_of(op.after);
                   },
               },
               operation.variant());
  }

  // validate_pages takes a contiguous list, so the set is copied, keeping its ascending order.
  const std::vector<EntityId> page_list(pages.begin(), pages.end());
  TRY(state.validate_pages(page_list));

  auto incident = [&](const EntityId& entity) {
    for (const RelationId& id : state.outgoing_relations(entity))
      relations.insert(id);
    for (const RelationId& id : state.incoming_relations(entity))
      relations.insert(id);
  };
  for (const EntityId& page_id : pages) {
    auto page = state.page(page_id);
    // A page named by an operation but absent from the State, for example one removed later in the
    // same batch, has no entities to walk.
    if (!page) continue;
    for (const EntityId& entity : (*page)->ordered_ids())
      incident(entity);
  }
  // Removed entities are not reached by the page walk, so their incident relations are gathered
  // here.
  for (const EntityId& entity : removed)
    incident(entity);

  // As whole-state validation does, blob availability is left to the storage layer.
  const ReferenceContext context([&](const EntityId& id) { return state.contains_entity(id); },
                                 [](const storage::BlobId&) { return true; });
  for (const RelationId& id : relations) {
    const RelationState* relation = state.relation(id);
    // A relation gathered but no longer present, for example one inserted and then removed, has
    // nothing left to check.
    if (relation == nullptr) continue;
    TRY(schema::validate_relation(state, relation->relation, context));
    TRY(schema::validate_components(relation->components, context));
  }
  // Project components are checked only when some SetComponent named the project as owner.
  if (project) TRY(schema::validate_components(state.project_components(), context));
  return {};
}

}  // namespace tovana::scene
