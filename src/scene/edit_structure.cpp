// The structural operations of an edit: pages, entities and relations added, moved and removed.

#include "scene/edit.hpp"

#include "base/try.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/groups.hpp"
#include "scene/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tovana::scene {

namespace {

// Operations carry positions as 32-bit indexes.
std::uint32_t index32(std::size_t index) {
  return static_cast<std::uint32_t>(index);
}

// The children of an entity of `state`, borrowed from its page tree as ids.
Result<std::vector<EntityId>> children_of(const State& state, const EntityId& entity) {
  return state.child_ids(entity);
}

}  // namespace

Result<EntityId> Edit::add_page(Page page, const Position& position) {
  // The observation carries the base state's page order version, not the working state's. A later
  // check against another state therefore reports a conflict if the page order there differs from
  // the base this edit started from.
  observations_.insert(Observation::PageOrder{base_.state().page_order_version()});
  const EntityId id = EntityId::create();
  const std::size_t index = TRY(resolve_position(state_.page_order(), position));
  ComponentRecord marker = TRY(encode_value(page));
  auto [origin_key, origin] = TRY(encoded(creation_origin()));

  ComponentList components;
  components.put(std::move(origin_key), std::move(origin));
  components.put(component_key<Page>(), std::move(marker));
  // The stored entries are taken before the next line moves `components` into the working state.
  StoredComponents stored = state::stored_component_entries(components);
  TRY(state_.insert_page(id, index, std::move(components)));
  append(Operation::InsertPage{id, index32(index), std::move(stored)});
  return id;
}

// Only a page accepts a Page value; any other entity, existing or not, is refused as not found.
Status Edit::set_page(const EntityId& page, Page value) {
  if (!state_.page(page)) return make_unexpected(Error::entity_not_found(page));
  ComponentRecord record = TRY(encode_value(value));
  return replace_component(ComponentOwner::for_entity(page), component_key<Page>(),
                           std::move(record));
}

Result<EntityId> Edit::add_entity(const EntityId& parent, const Position& position) {
  if (!state_.contains_entity(parent)) return make_unexpected(Error::entity_not_found(parent));
  // The parent's children are observed before the new child is inserted among them.
  TRY(observe_children_write(parent));
  const EntityId page = TRY(state_.page_for(parent));
  const std::vector<EntityId> siblings = TRY(children_of(state_, parent));
  const std::size_t index = TRY(resolve_position(siblings, position));

  const EntityId id = EntityId::create();
  auto [origin_key, origin] = TRY(encoded(creation_origin()));
  ComponentList components;
  components.put(std::move(origin_key), std::move(origin));
  StoredComponents stored = state::stored_component_entries(components);
  TRY(state_.insert_entity(page, id, parent, index, std::move(components)));
  append(Operation::InsertEntity{page, id, parent, index32(index), std::move(stored)});
  return id;
}

Status Edit::move_entity(const EntityId& entity, const std::optional<EntityId>& parent,
                         const Position& position) {
  if (!state_.contains_entity(entity)) return make_unexpected(Error::entity_not_found(entity));

  // Pages move only within the project page order, and giving one a parent is refused.
  if (state_.page(entity)) {
    if (parent) return make_unexpected(Error::invalid("pages must remain at the project root"));
    const auto [no_parent, from] = TRY(state_.parent_and_position(entity));
    const std::size_t to = TRY(resolve_position(state_.page_order(), position, entity));
    // Resolving to the current index is a no-op: no observation is recorded and no operation is
    // logged.
    if (to == from) return {};
    observations_.insert(Observation::PageOrder{base_.state().page_order_version()});
    TRY(state_.move_page(entity, to));
    append(Operation::MovePage{entity, index32(from), index32(to)});
    return {};
  }

  if (!parent) return make_unexpected(Error::invalid("only pages may use the project root"));
  const EntityId new_parent = *parent;
  if (!state_.contains_entity(new_parent)) {
    return make_unexpected(Error::entity_not_found(new_parent));
  }
  const EntityId from_page = TRY(state_.page_for(entity));
  const EntityId to_page = TRY(state_.page_for(new_parent));
  // A cycle can only form within one page, since the descendants come from the entity's own page.
  // Refusing a new parent that lies inside the moved subtree keeps the tree acyclic.
  if (to_page == from_page) {
    const PageState* page = TRY(state_.page(from_page));
    const std::vector<EntityId> subtree = TRY(page->descendants(entity));
    if (std::find(subtree.begin(), subtree.end(), new_parent) != subtree.end()) {
      return make_unexpected(Error(Error::HierarchyCycle{}));
    }
  }
  const auto [current_parent, from_index] = TRY(state_.parent_and_position(entity));
  const EntityId from_parent = *current_parent;
  const std::vector<EntityId> siblings = TRY(children_of(state_, new_parent));
  const std::size_t to_index = TRY(resolve_position(siblings, position, entity));
  // Same parent and same index means nothing moves, so the call ends before any observation or
  // operation.
  if (from_parent == new_parent && from_index == to_index) return {};

  // Both the old and the new parent's children lists are observed, since the move changes each of
  // them.
  TRY(observe_children_write(from_parent));
  TRY(observe_children_write(new_parent));
  TRY(state_.move_entity(entity, new_parent, to_index));
  // The moved entity and both parents are marked touched, for the rule checks at finish().
  touched_.insert(entity);
  touched_.insert(from_parent);
  touched_.insert(new_parent);
  append(Operation::MoveEntity{entity, from_page, from_parent, index32(from_index), to_page,
                               new_parent, index32(to_index)});
  return {};
}

// Removes an entity with its whole subtree and every relation incident to any entity in it. A
// non-page entity holding a TextGroup component is refused.
Status Edit::remove_entity(const EntityId& entity) {
  if (!state_.contains_entity(entity)) return make_unexpected(Error::entity_not_found(entity));
  const EntityId page_id = TRY(state_.page_for(entity));
  const bool is_page = page_id == entity;
  if (!is_page) {
    const ComponentRecord* group = TRY(state_.component(entity, TextGroup::kKey));
    if (group != nullptr)
      return make_unexpected(Error::invalid("a page text group cannot be removed"));
  }
  // A page that exists only in this edit has no base version, so nothing is observed for it.
  if (const auto base_page = base_.state().page(page_id)) {
    observations_.insert(Observation::Page{page_id, (*base_page)->version()});
  }
  if (is_page) {
    observations_.insert(Observation::PageOrder{base_.state().page_order_version()});
  }

  const PageState* page = TRY(state_.page(page_id));
  const std::vector<EntityId> subtree = TRY(page->descendants(entity));

  // In a pipeline edit, every entity of the subtree must carry an origin generated by this edit's
  // producer. One user-owned entity, or one made by another producer, refuses the whole removal
  // before any entity or relation is removed.
  if (producer_) {
    const ReferenceContext check = reading_check();
    for (const EntityId& id : subtree) {
      const ComponentRecord* record = TRY(state_.component(id, EntityOrigin::kKey));
      if (record == nullptr) {
        return make_unexpected(Error::invalid("entity lifecycle origin is missing"));
      }
      const EntityOrigin lifecycle = TRY(codec::decode<EntityOrigin>(*record, check));
      if (lifecycle.origin.is_user()) {
        return make_unexpected(Error(Error::Authorship{
            fmt::format("pipeline cannot remove user-owned entity {}", id.to_string())}));
      }
      const Generation* made_by = lifecycle.origin.generation();
      if (made_by->producer != producer_->producer) {
        return make_unexpected(Error(Error::Authorship{
            fmt::format("producer {} owns entity {}, not {}", made_by->producer.text(),
                        id.to_string(), producer_->producer.text())}));
      }
    }
  }

  // A set, so that a relation joining two entities of the subtree is removed only once.
  std::set<RelationId> relations;
  for (const EntityId& id : subtree) {
    for (const RelationId& relation : incident_relations(state_, id))
      relations.insert(relation);
  }
  // The subtree's ids are cleared from touched_ here, and the loop below adds back only relation
  // ends outside the subtree.
  for (const EntityId& id : subtree)
    touched_.erase(id);

  // The entities at the far end of a removed relation stay and may now break a rule (a text
  // layer whose content is gone): finish() checks them.
  const std::set<EntityId> inside(subtree.begin(), subtree.end());
  // Relations go before entities. Each is removed through remove_relation, so its origin is
  // checked and its removal logged.
  for (const RelationId& id : relations) {
    const RelationState* relation = state_.relation(id);
    if (relation == nullptr) return make_unexpected(Error::relation_not_found(id));
    const EntityId source = relation->relation.source;
    const EntityId target = relation->relation.target;
    TRY(remove_relation(id));
    if (!inside.count(source)) touched_.insert(source);
    if (!inside.count(target)) touched_.insert(target);
  }
  // Entities leave one at a time, from the end of the descendants list, each logged through
  // remove_leaf with its components.
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it)
    TRY(remove_leaf(*it));
  return {};
}

// Removes one entity from the working state and logs it: as RemovePage when it has no parent, and
// as RemoveLeaf with its parent and index otherwise.
Status Edit::remove_leaf(const EntityId& entity) {
  if (!state_.contains_entity(entity)) return make_unexpected(Error::entity_not_found(entity));
  const auto [parent, index] = TRY(state_.parent_and_position(entity));
  const EntityNode* node = TRY(state_.entity(entity));
  // The components are copied out while `node` still points into the working state.
  StoredComponents stored = state::stored_component_entries(node->components);
  if (!parent) {
    TRY(state_.remove_page(entity));
    append(Operation::RemovePage{entity, index32(index), std::move(stored)});
    return {};
  }
  const EntityId page = TRY(state_.page_for(entity));
  const EntityId from = *parent;
  TRY(state_.remove_leaf(entity));
  append(Operation::RemoveLeaf{page, entity, from, index32(index), std::move(stored)});
  return {};
}

// Both ends must exist before schema validation sees the new relation, which is logged with no
// components.
Result<RelationId> Edit::add_relation(RelationKind kind, const EntityId& source,
                                      const EntityId& target) {
  if (!state_.contains_entity(source)) return make_unexpected(Error::entity_not_found(source));
  if (!state_.contains_entity(target)) return make_unexpected(Error::entity_not_found(target));
  const RelationId id = RelationId::create();
  Relation value{creation_origin(), std::move(kind), source, target};
  TRY(schema::validate_new_relation(state_, value, writing_check()));
  TRY(state_.insert_relation(id, value));
  append(Operation::InsertRelation{id, std::move(value), {}});
  return id;
}

Status Edit::remove_relation(const RelationId& relation) {
  const RelationState* found = state_.relation(relation);
  if (found == nullptr) return make_unexpected(Error::relation_not_found(relation));
  // Removing a relation requires its origin to pass validate_origin_removal, the same check that
  // guards asset replacement and removal.
  TRY(validate_origin_removal(&found->relation.origin));
  StoredComponents stored = state::stored_component_entries(found->components);
  // The value and the id are copied before the working state drops the relation that `found`
  // points into.
  Relation value = found->relation;
  const RelationId id = relation;
  TRY(state_.remove_relation(id));
  append(Operation::RemoveRelation{id, std::move(value), std::move(stored)});
  return {};
}

}  // namespace tovana::scene
