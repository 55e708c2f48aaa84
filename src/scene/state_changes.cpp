// The changes of a State. Each one checks every precondition first and only then writes, so a
// failure leaves the State untouched; each writes only what it changes, copying shared pieces on
// their first write.

#include "scene/state.hpp"

#include "scene/copy_on_write.hpp"

#include <algorithm>

namespace tovana::scene {

namespace {

// Adds the relation to the entity's list, which stays ascending.
void append_relation(State::EndpointMap& map, const EntityId& entity, const RelationId& id) {
  // find_mut gives a null pointer when the entity has no list yet, and otherwise a pointer to the
  // stored list handle that can be replaced.
  auto* slot = map.find_mut(entity);
  if (slot == nullptr) {
    // The entity's first relation makes a new one-element list, which no other State holds, so it
    // needs no private copy.
    map.insert_or_assign(entity, std::make_shared<std::vector<RelationId>>(1, id));
    return;
  }
  // The list may be shared with another State, so it is made private before any write, as the
  // header's copy-on-write rule requires.
  auto& list = make_private(*slot);
  // Loading adds the relations in ascending id order: each goes at the end, found without a
  // search.
  if (list.empty() || list.back() < id) {
    list.push_back(id);
    return;
  }
  // An out-of-order id is placed by binary search so the list stays ascending: for {2, 5, 9} and
  // id 7, lower_bound stops at 9 and the list becomes {2, 5, 7, 9}.
  list.insert(std::lower_bound(list.begin(), list.end(), id), id);
}

// Removes the relation from the entity's list, dropping the list when it empties.
void drop_relation(State::EndpointMap& map, const EntityId& entity, const RelationId& id) {
  auto* slot = map.find_mut(entity);
  // An entity with no list has nothing to drop, and this is not reported as an error.
  if (slot == nullptr) return;
  auto& list = make_private(*slot);
  // The binary search depends on the ascending order that append_relation keeps.
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it != list.end() && *it == id) list.erase(it);
  // An emptied list is removed, so the endpoint maps only hold entities that have at least one
  // relation; content_difference compares these maps entry by entry.
  if (list.empty()) map.erase(entity);
}

}  // namespace

// ---- Pages ----

Status State::insert_page(EntityId page, std::size_t position, ComponentList components) {
  // entity_pages_ indexes every entity, page roots included, so a page id already used anywhere is
  // refused. A position equal to the page count appends: with 3 pages, 3 is accepted and 4 is not.
  if (entity_pages_.contains(page) || position > page_order_->size()) {
    return make_unexpected(Error::invalid("invalid page insertion"));
  }
  auto& order = make_private(page_order_);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), page);
  // Every change to the page order raises page_order_version_.
  ++page_order_version_;

  std::shared_ptr<PageState> state(new PageState());
  // The root node has no parent and carries the page's own id, which the root checks in
  // content_difference rely on.
  state->root_ = state->add_node(EntityNode{{}, page, std::nullopt, std::move(components)});
  pages_.insert_or_assign(page, std::move(state));
  // A page root maps to itself in the entity-to-page index; move_entity uses this to recognise a
  // root (entity == source_page).
  entity_pages_.insert_or_assign(page, page);
  return {};
}

Result<std::shared_ptr<const PageState>> State::remove_page(EntityId page) {
  const auto* found = pages_.find(page);
  if (found == nullptr) return make_unexpected(Error::entity_not_found(page));
  // The count includes the root, so only a page that holds nothing but its root can be removed.
  if ((*found)->entity_count() > 1) return make_unexpected(Error(Error::NonEmptyEntity{page}));

  // The earlier find guarantees that erase returns a value, so dereferencing it is safe.
  std::shared_ptr<const PageState> removed = *pages_.erase(page);
  auto& order = make_private(page_order_);
  order.erase(std::remove(order.begin(), order.end(), page), order.end());
  ++page_order_version_;
  // Only the root's index entry has to go, because the check above allows no other entity on the
  // page.
  entity_pages_.erase(page);
  return removed;
}

Status State::move_page(EntityId page, std::size_t position) {
  const auto& current = *page_order_;
  auto it = std::find(current.begin(), current.end(), page);
  if (it == current.end()) return make_unexpected(Error::entity_not_found(page));
  // The position is an index into the order after the move, so with n pages the valid range is 0
  // to n-1. An empty order fails the find first, so size() - 1 never wraps.
  if (position > current.size() - 1) {
    return make_unexpected(Error::invalid("page move position is out of range"));
  }
  // An offset is kept instead of the iterator, because make_private may replace the vector that
  // the iterator points into.
  const auto from = it - current.begin();
  auto& order = make_private(page_order_);
  // The page is erased and then inserted, so the position counts within the list without the page:
  // moving A to 2 in [A, B, C] gives [B, C] and then [B, C, A].
  order.erase(order.begin() + from);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), page);
  ++page_order_version_;
  return {};
}

// ---- Entities ----

Status State::insert_entity(EntityId page, EntityId entity, EntityId parent, std::size_t position,
                            ComponentList components) {
  // The entity must not exist on any page, this one included; any duplicate is reported as a
  // second parent.
  if (entity_pages_.contains(entity)) return make_unexpected(Error(Error::MultipleParents{entity}));
  const PageState* current = TRY(this->page(page));
  if (current->contains(entity)) return make_unexpected(Error(Error::MultipleParents{entity}));
  auto parent_key = current->key_of(parent);
  if (!parent_key) return make_unexpected(Error::entity_not_found(parent));
  // The position may equal the child count, which appends the entity as the last child.
  if (position > current->node(*parent_key).children.size()) {
    return make_unexpected(Error::invalid("entity insertion position is out of range"));
  }

  // Writing starts only after every check has passed, so an error above leaves the State
  // untouched.
  PageState& p = page_mut_unchecked(page);
  const LocalEntityKey key = p.add_node(EntityNode{{}, entity, *parent_key, std::move(components)});
  auto& siblings = p.entities_[*parent_key].children;
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(position), key);
  // Any change to a page's tree or components raises that page's version.
  ++p.version_;
  entity_pages_.insert_or_assign(entity, page);
  return {};
}

Result<EntityNode> State::remove_leaf(EntityId entity) {
  const EntityId page_id = TRY(page_for(entity));
  const PageState* current = TRY(page(page_id));
  auto key = current->key_of(entity);
  if (!key) return make_unexpected(Error::entity_not_found(entity));
  // A page root is only removed together with its page, through remove_page.
  if (*key == current->root()) {
    return make_unexpected(Error::invalid("a page root cannot be removed as a leaf"));
  }
  if (!current->node(*key).children.empty()) {
    return make_unexpected(Error(Error::NonEmptyEntity{entity}));
  }

  PageState& p = page_mut_unchecked(page_id);
  // Every non-root node has a parent and appears in that parent's child list; either panic means
  // the indexes disagree.
  const auto parent = p.entities_[*key].parent;
  if (!parent) TOVANA_PANIC("non-root entity has a parent");
  auto& siblings = p.entities_[*parent].children;
  auto at = std::find(siblings.begin(), siblings.end(), *key);
  if (at == siblings.end()) TOVANA_PANIC("parent and child indexes agree");
  siblings.erase(at);
  EntityNode removed = p.remove_node(*key);
  ++p.version_;
  // The returned node still holds the entity's id and components, but the entity is no longer
  // indexed.
  entity_pages_.erase(entity);
  return removed;
}

Status State::move_entity(EntityId entity, EntityId new_parent, std::size_t position) {
  const EntityId source_page = TRY(page_for(entity));
  // Both the entity and the new parent must already be in the entity-to-page index.
  const EntityId target_page = TRY(page_for(new_parent));

  if (source_page == target_page) {
    const PageState* current = TRY(page(source_page));
    auto key = current->key_of(entity);
    if (!key) return make_unexpected(Error::entity_not_found(entity));
    auto parent_key = current->key_of(new_parent);
    if (!parent_key) return make_unexpected(Error::entity_not_found(new_parent));
    // A root cannot move inside its page, and an entity cannot become its own parent.
    if (*key == current->root() || entity == new_parent) {
      return make_unexpected(Error::invalid("invalid hierarchy move"));
    }
    // Walks from the new parent up to the root. If the moved entity is on this path, it is an
    // ancestor of the new parent: moving A under C in A→B→C visits C, B, A and stops at A.
    for (std::optional<LocalEntityKey> up = parent_key; up; up = current->node(*up).parent) {
      if (*up == *key)
        return make_unexpected(Error::invalid("hierarchy move would create a cycle"));
    }
    const EntityNode& node = current->node(*key);
    // The position counts after the entity leaves. When it stays under the same parent, one slot
    // disappears: with 3 children including the entity, room is 2, so positions 0 to 2 are valid.
    std::size_t room = current->node(*parent_key).children.size();
    if (node.parent && *node.parent == *parent_key) --room;
    if (position > room)
      return make_unexpected(Error::invalid("entity move position is out of range"));

    PageState& p = page_mut_unchecked(source_page);
    // The entity is known not to be the root, so its parent is always set here.
    const LocalEntityKey old_parent = *p.entities_[*key].parent;
    auto& old_siblings = p.entities_[old_parent].children;
    auto at = std::find(old_siblings.begin(), old_siblings.end(), *key);
    if (at == old_siblings.end()) TOVANA_PANIC("parent and child indexes agree");
    old_siblings.erase(at);
    auto& new_siblings = p.entities_[*parent_key].children;
    new_siblings.insert(new_siblings.begin() + static_cast<std::ptrdiff_t>(position), *key);
    // Only the parent link changes; the node keeps its local key and its components.
    p.entities_[*key].parent = *parent_key;
    ++p.version_;
    return {};
  }

  // Only a page root maps to itself in the entity-to-page index, so this test catches a root moved
  // to another page.
  if (entity == source_page) {
    return make_unexpected(Error::invalid("a page root cannot move into another page"));
  }
  const PageState* from = TRY(page(source_page));
  if (!from->contains(entity)) return make_unexpected(Error::entity_not_found(entity));
  const PageState* to = TRY(page(target_page));
  auto parent_key = to->key_of(new_parent);
  if (!parent_key) return make_unexpected(Error::entity_not_found(new_parent));
  // The entity is not yet among the new parent's children, so every current child count, plus one
  // for appending, is a valid position.
  if (position > to->node(*parent_key).children.size()) {
    return make_unexpected(Error::invalid("entity move position is out of range"));
  }

  // The two pages move the entities in the entity-to-page index as they go. Once detached, the
  // moved ids are nowhere in the State, so the target takes them all.
  auto subtree = page_mut_unchecked(source_page).detach_subtree(entity);
  // All the failure cases were checked above, so detach and attach are asserted to succeed instead
  // of being rolled back.
  TOVANA_ASSERT(subtree.has_value());
  auto attached =
      page_mut_unchecked(target_page).attach_subtree(new_parent, position, *std::move(subtree));
  TOVANA_ASSERT(attached.has_value());
  return {};
}

// ---- Relations ----

void State::bump_incident_pages(std::initializer_list<const Relation*> relations) {
  // Collects the distinct pages of every endpoint, so each page is raised once. A relation with
  // both ends on page P raises P once, and an endpoint missing from the index is skipped.
  std::vector<EntityId> pages;
  for (const Relation* r : relations) {
    for (const EntityId* end : {&r->source, &r->target}) {
      const EntityId* page = entity_pages_.find(*end);
      if (page != nullptr && std::find(pages.begin(), pages.end(), *page) == pages.end()) {
        pages.push_back(*page);
      }
    }
  }
  for (const auto& page : pages)
    ++page_mut_unchecked(page).version_;
}

Status State::insert_relation(RelationId id, Relation relation) {
  if (relations_.contains(id)) return make_unexpected(Error::invalid("relation already exists"));
  // Both endpoints must be indexed entities. A relation cannot be added with a dangling end.
  if (!entity_pages_.contains(relation.source) || !entity_pages_.contains(relation.target)) {
    return make_unexpected(Error::invalid("relation endpoint is missing"));
  }
  append_relation(outgoing_relations_, relation.source, id);
  append_relation(incoming_relations_, relation.target, id);
  bump_incident_pages({&relation});
  relations_.insert_or_assign(
      id, std::make_shared<RelationState>(RelationState{std::move(relation), {}}));
  return {};
}

Result<RelationState> State::remove_relation(RelationId id) {
  // Removing the relation first both checks that it exists and takes it out in one step.
  std::optional<std::shared_ptr<RelationState>> removed = relations_.erase(id);
  if (!removed) return make_unexpected(Error::relation_not_found(id));
  const Relation& value = (*removed)->relation;
  drop_relation(outgoing_relations_, value.source, id);
  drop_relation(incoming_relations_, value.target, id);
  bump_incident_pages({&value});
  // The caller gets a copy of the removed state, components included.
  return RelationState(**removed);
}

Result<Relation> State::set_relation_value(RelationId id, Relation relation) {
  const RelationState* current = this->relation(id);
  if (current == nullptr) return make_unexpected(Error::relation_not_found(id));
  // The old value is copied before any write, because it is both returned and used to find the old
  // endpoint lists.
  Relation previous = current->relation;
  // The endpoint lists change only when an end changes; a change to the value alone leaves them as
  // they are.
  if (previous.source != relation.source || previous.target != relation.target) {
    drop_relation(outgoing_relations_, previous.source, id);
    drop_relation(incoming_relations_, previous.target, id);
    append_relation(outgoing_relations_, relation.source, id);
    append_relation(incoming_relations_, relation.target, id);
  }
  // The pages of the new endpoints are raised as well: a relation that now points into a page is
  // a change of that page for anyone rebasing onto it.
  bump_incident_pages({&previous, &relation});
  relation_mut_unchecked(id).relation = std::move(relation);
  return previous;
}

// ---- Components ----

Result<std::optional<ComponentRecord>> State::set_entity_component(EntityId entity,
                                                                   ComponentKey key,
                                                                   ComponentRecord record) {
  const EntityId page_id = TRY(page_for(entity));
  const PageState* current = TRY(page(page_id));
  auto node_key = current->key_of(entity);
  if (!node_key) return make_unexpected(Error::entity_not_found(entity));

  PageState& p = page_mut_unchecked(page_id);
  // The key's text is taken before the key is moved into put, because the index is keyed by that
  // text.
  const std::string text = key.text();
  std::optional<ComponentRecord> replaced =
      p.entities_[*node_key].components.put(std::move(key), std::move(record));
  // put returns the record it replaced. The component index only needs the entity on a first add,
  // since a replacement leaves the holder set as it was.
  if (!replaced) p.by_component_[text].insert(*node_key);
  ++p.version_;
  return replaced;
}

Result<std::optional<ComponentRecord>> State::remove_entity_component(EntityId entity,
                                                                      std::string_view key) {
  const EntityId page_id = TRY(page_for(entity));
  const PageState* current = TRY(page(page_id));
  auto node_key = current->key_of(entity);
  if (!node_key) return make_unexpected(Error::entity_not_found(entity));
  // A missing component gives an empty result without copying the page or raising its version.
  if (!current->node(*node_key).components.contains(key)) return std::optional<ComponentRecord>();

  PageState& p = page_mut_unchecked(page_id);
  // Unindexed first: the key may point into the entry that the removal frees.
  p.unindex_component(*node_key, std::string(key));
  std::optional<ComponentRecord> removed = p.entities_[*node_key].components.remove(key);
  ++p.version_;
  return removed;
}

std::optional<ComponentRecord> State::set_project_component(ComponentKey key,
                                                            ComponentRecord record) {
  // Project components have no version counter: the change is only the private copy and the put.
  return make_private(project_components_).put(std::move(key), std::move(record));
}

std::optional<ComponentRecord> State::remove_project_component(std::string_view key) {
  // Checking before make_private avoids copying the list when there is nothing to remove.
  if (!project_components_->contains(key)) return std::nullopt;
  return make_private(project_components_).remove(key);
}

Result<std::optional<ComponentRecord>> State::set_relation_component(RelationId relation,
                                                                     ComponentKey key,
                                                                     ComponentRecord record) {
  if (!relations_.contains(relation)) return make_unexpected(Error::relation_not_found(relation));
  RelationState& r = relation_mut_unchecked(relation);
  std::optional<ComponentRecord> replaced = r.components.put(std::move(key), std::move(record));
  // A change to a relation's components counts as a change to the pages of both its endpoints.
  bump_incident_pages({&r.relation});
  return replaced;
}

Result<std::optional<ComponentRecord>> State::remove_relation_component(RelationId relation,
                                                                        std::string_view key) {
  const RelationState* current = this->relation(relation);
  if (current == nullptr) return make_unexpected(Error::relation_not_found(relation));
  // A missing key succeeds with an empty result and raises no page.
  if (!current->components.contains(key)) return std::optional<ComponentRecord>();
  RelationState& r = relation_mut_unchecked(relation);
  std::optional<ComponentRecord> removed = r.components.remove(key);
  bump_incident_pages({&r.relation});
  return removed;
}

}  // namespace tovana::scene
