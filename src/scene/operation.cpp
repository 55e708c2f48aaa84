/*
 * Applies, inverts and encodes the ten scene operations. Operation::apply uses std::visit to pick
 * the apply_one overload for the active kind. Each overload first compares what the operation
 * recorded (positions, pages, exact component lists, previous values) with the State through the
 * same_* and expect_* helpers, then calls the State mutator for that kind. reversed() maps each
 * kind to the one that undoes it, and write() gives the encoding that a patch's identity hashes.
 * apply_operations and inverse_operations apply and undo whole lists.
 */
#include "scene/operation.hpp"

#include "base/overloaded.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace tovana::scene {

namespace {

// The failed expectations, each a fixed text.
Error conflict(std::string detail) {
  return Error(Error::PatchConflict{std::move(detail)});
}
Error page_position_changed() {
  return conflict("page position changed");
}
Error page_components_changed() {
  return conflict("page components changed");
}
Error entity_components_changed() {
  return conflict("entity components changed");
}
Error entity_position_changed() {
  return conflict("entity position changed");
}
Error entity_changed_pages() {
  return conflict("entity changed pages");
}
Error relation_changed() {
  return conflict("relation changed");
}
// The only conflict text with a variable part: for a key whose text is "transform" the detail
// reads "component transform changed".
Error component_changed(const ComponentKey& key) {
  return conflict(fmt::format("component {} changed", key.text()));
}

// Whether the record's stored form equals `stored`, compared field by field without copying the
// payload.
bool same_stored(const ComponentRecord& record, const StoredComponent& stored) {
  // The four-iterator std::equal also compares lengths, so a payload, entity list or blob list
  // that is only shorter or longer counts as different. The checks stop at the first mismatch,
  // starting with the schema.
  return record.schema() == stored.schema &&
         std::equal(record.payload().begin(), record.payload().end(), stored.payload.begin(),
                    stored.payload.end()) &&
         std::equal(record.entities().begin(), record.entities().end(), stored.entities.begin(),
                    stored.entities.end()) &&
         std::equal(record.blobs().begin(), record.blobs().end(), stored.blobs.begin(),
                    stored.blobs.end());
}

// Entries are compared pairwise by position, so the same keys in another order count as changed;
// this relies on both lists following the State's key order. Example: current [a, b] against
// expected [a] fails at the size check before any payload is read.
bool same_entries(const ComponentList& components, const StoredComponents& expected) {
  if (components.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (components[i].first != expected[i].key) return false;
    if (!same_stored(components[i].second, expected[i].component)) return false;
  }
  return true;
}

// Two absent components are equal and one absent beside one present is not; only when both are
// present are their stored forms compared.
bool same_optional(const ComponentRecord* current, const std::optional<StoredComponent>& expected) {
  if (current == nullptr || !expected) return current == nullptr && !expected;
  return same_stored(*current, *expected);
}

// A varint count, then each entry; an empty list writes only the count 0.
void write_entries(base::Writer& w, const StoredComponents& entries) {
  w.varint(entries.size());
  for (const auto& entry : entries)
    entry.write(w);
}

// The presence flag comes first, so an absent component and a present one always encode
// differently.
void write_optional(base::Writer& w, const std::optional<StoredComponent>& component) {
  w.presence(component.has_value());
  if (component) component->write(w);
}

// Expects the entity at (`parent`, `index`): "entity position changed" otherwise.
Status expect_position(const State& state, const EntityId& entity, const EntityId& parent,
                       std::uint32_t index) {
  // Errors from the lookup, such as a missing entity, pass through unchanged. The parent is
  // optional, and a page root has none, so it never equals `parent` and always conflicts here.
  // Example: the entity is found at index 2 under the expected parent where index 1 was recorded,
  // which gives "entity position changed".
  const auto [current_parent, position] = TRY(state.parent_and_position(entity));
  if (current_parent != parent || position != index) {
    return make_unexpected(entity_position_changed());
  }
  return {};
}

// Expects a page at `index` of the page order: "page position changed" otherwise.
Status expect_page_position(const State& state, const EntityId& page, std::uint32_t index) {
  // A page is recognised by having no parent. An id that turns out to have a parent fails as "page
  // position changed", as does any other index.
  const auto [parent, position] = TRY(state.parent_and_position(page));
  if (parent.has_value() || position != index) return make_unexpected(page_position_changed());
  return {};
}

// The owner is tried as an entity, then as a relation, and otherwise counts as the project. A null
// result means that the owner has no component under the key, which same_optional treats as
// absent.
Result<const ComponentRecord*> current_component(const State& state, const ComponentOwner& owner,
                                                 const ComponentKey& key) {
  if (const EntityId* id = owner.entity()) return state.component(*id, key.text());
  if (const RelationId* id = owner.relation()) return state.relation_component(*id, key.text());
  return state.project_component(key.text());
}

// Nothing is checked beforehand; the State's own refusals come from insert_page. The components
// are rebuilt before the call, so a load error leaves the State untouched.
Status apply_one(const Operation::InsertPage& op, State& state) {
  ComponentList components = TRY(state::load_components(op.components));
  return state.insert_page(op.page, op.index, std::move(components));
}

// The position is checked first, so a page that both moved and changed reports "page position
// changed". Only the root node's components are compared with the recorded list.
Status apply_one(const Operation::RemovePage& op, State& state) {
  TRY(expect_page_position(state, op.page, op.index));
  const PageState* page = TRY(state.page(op.page));
  if (!same_entries(page->node(page->root()).components, op.components)) {
    return make_unexpected(page_components_changed());
  }
  TRY(state.remove_page(op.page));
  return {};
}

// Only the starting index is checked. `to` goes straight to move_page, which handles any range
// error.
Status apply_one(const Operation::MovePage& op, State& state) {
  TRY(expect_page_position(state, op.page, op.from));
  return state.move_page(op.page, op.to);
}

Status apply_one(const Operation::InsertEntity& op, State& state) {
  ComponentList components = TRY(state::load_components(op.components));
  return state.insert_entity(op.page, op.entity, op.parent, op.index, std::move(components));
}

// The order of checks decides which conflict is reported: the page first, then the position, then
// the components. Leaving the subtree with no children is left to remove_leaf.
Status apply_one(const Operation::RemoveLeaf& op, State& state) {
  const EntityId page = TRY(state.page_for(op.entity));
  if (page != op.page) return make_unexpected(entity_changed_pages());
  TRY(expect_position(state, op.entity, op.parent, op.index));
  const EntityNode* node = TRY(state.entity(op.entity));
  if (!same_entries(node->components, op.components)) {
    return make_unexpected(entity_components_changed());
  }
  TRY(state.remove_leaf(op.entity));
  return {};
}

// Three page checks come before the position: the entity must be on from_page, its recorded parent
// on that same page, and the new parent on to_page. Example: if the entity was moved to another
// page in the target State, the result is "entity changed pages" before its index is looked at.
Status apply_one(const Operation::MoveEntity& op, State& state) {
  const EntityId page = TRY(state.page_for(op.entity));
  if (page != op.from_page) return make_unexpected(entity_changed_pages());
  const EntityId parent_page = TRY(state.page_for(op.from_parent));
  if (parent_page != page) return make_unexpected(entity_changed_pages());
  const EntityId target_page = TRY(state.page_for(op.to_parent));
  if (target_page != op.to_page) return make_unexpected(entity_changed_pages());
  TRY(expect_position(state, op.entity, op.from_parent, op.from_index));
  return state.move_entity(op.entity, op.to_parent, op.to_index);
}

Status apply_one(const Operation::SetComponent& op, State& state) {
  // Lookup errors for an owner that is gone pass through before any comparison.
  const ComponentRecord* current = TRY(current_component(state, op.owner, op.key));
  if (!same_optional(current, op.before)) return make_unexpected(component_changed(op.key));

  // An absent `after` means removal. Only entity and relation removals report a status; project
  // removal has none to check.
  if (!op.after) {
    if (const EntityId* id = op.owner.entity()) {
      TRY(state.remove_entity_component(*id, op.key.text()));
    } else if (const RelationId* id = op.owner.relation()) {
      TRY(state.remove_relation_component(*id, op.key.text()));
    } else {
      state.remove_project_component(op.key.text());
    }
    return {};
  }
  // The record is rebuilt before any mutator runs, so a conversion error leaves the State as it
  // was.
  ComponentRecord record = TRY(ComponentRecord::from_stored(*op.after));
  if (const EntityId* id = op.owner.entity()) {
    TRY(state.set_entity_component(*id, op.key, std::move(record)));
  } else if (const RelationId* id = op.owner.relation()) {
    TRY(state.set_relation_component(*id, op.key, std::move(record)));
  } else {
    state.set_project_component(op.key, std::move(record));
  }
  return {};
}

// The relation is inserted first and then each component in list order. If a later component
// fails, the relation and the earlier components stay in the State, which is why apply works on a
// copy.
Status apply_one(const Operation::InsertRelation& op, State& state) {
  TRY(state.insert_relation(op.relation, op.value));
  for (const auto& entry : op.components) {
    ComponentRecord record = TRY(ComponentRecord::from_stored(entry.component));
    TRY(state.set_relation_component(op.relation, entry.key, std::move(record)));
  }
  return {};
}

// Both the value and the full component list must match; either difference gives the same
// "relation changed".
Status apply_one(const Operation::RemoveRelation& op, State& state) {
  const RelationState* current = state.relation(op.relation);
  if (current == nullptr) return make_unexpected(Error::relation_not_found(op.relation));
  if (current->relation != op.value || !same_entries(current->components, op.components)) {
    return make_unexpected(relation_changed());
  }
  TRY(state.remove_relation(op.relation));
  return {};
}

Status apply_one(const Operation::SetRelation& op, State& state) {
  const RelationState* current = state.relation(op.relation);
  if (current == nullptr) return make_unexpected(Error::relation_not_found(op.relation));
  // Only the value is compared; the relation's components are neither checked nor touched.
  if (current->relation != op.before) return make_unexpected(relation_changed());
  // The State re-values a relation without looking at its endpoints. Re-applied to a newer State
  // the new value may name an entity removed there meanwhile, which would leave a relation to
  // nowhere; refuse it as an insertion would.
  if (!state.contains_entity(op.after.source) || !state.contains_entity(op.after.target)) {
    return make_unexpected(Error::invalid("relation endpoint is missing"));
  }
  TRY(state.set_relation_value(op.relation, op.after));
  return {};
}

}  // namespace

Status Operation::apply(State& state) const {
  // The visit dispatches on the active kind, so each kind reaches exactly its own overload.
  return std::visit([&](const auto& op) { return apply_one(op, state); }, v_);
}

Operation Operation::reversed() const {
  // Insert and remove kinds swap while keeping every field, and moves and sets swap their two
  // ends. Reversing twice therefore gives back an equal operation. Example: MovePage{p, 1, 3}
  // becomes MovePage{p, 3, 1}, and because `to` counts with the page taken out, moving it from 3
  // to 1 restores the order.
  return std::visit(
      base::Overloaded{
          [](const InsertPage& op) -> Operation {
            return RemovePage{op.page, op.index, op.components};
          },
          [](const RemovePage& op) -> Operation {
            return InsertPage{op.page, op.index, op.components};
          },
          [](const MovePage& op) -> Operation {
            return MovePage{op.page, op.to, op.from};
          },
          [](const InsertEntity& op) -> Operation {
            return RemoveLeaf{op.page, op.entity, op.parent, op.index, op.components};
          },
          [](const RemoveLeaf& op) -> Operation {
            return InsertEntity{op.page, op.entity, op.parent, op.index, op.components};
          },
          [](const MoveEntity& op) -> Operation {
            return MoveEntity{op.entity,    op.to_page,     op.to_parent, op.to_index,
                              op.from_page, op.from_parent, op.from_index};
          },
          [](const SetComponent& op) -> Operation {
            return SetComponent{op.owner, op.key, op.after, op.before};
          },
          [](const InsertRelation& op) -> Operation {
            return RemoveRelation{op.relation, op.value, op.components};
          },
          [](const RemoveRelation& op) -> Operation {
            return InsertRelation{op.relation, op.value, op.components};
          },
          [](const SetRelation& op) -> Operation {
            return SetRelation{op.relation, op.after, op.before};
          },
      },
      v_);
}

void Operation::write(base::Writer& w) const {
  // The kind number comes right after the revision, so InsertPage and RemovePage with identical
  // fields still encode differently.
  w.revision(1);
  w.variant(kind());
  std::visit(base::Overloaded{
                 [&](const InsertPage& op) {
                   op.page.write(w);
                   w.varint(op.index);
                   write_entries(w, op.components);
                 },
                 [&](const RemovePage& op) {
                   op.page.write(w);
                   w.varint(op.index);
                   write_entries(w, op.components);
                 },
                 [&](const MovePage& op) {
                   op.page.write(w);
                   w.varint(op.from);
                   w.varint(op.to);
                 },
                 [&](const InsertEntity& op) {
                   op.page.write(w);
                   op.entity.write(w);
                   op.parent.write(w);
                   w.varint(op.index);
                   write_entries(w, op.components);
                 },
                 [&](const RemoveLeaf& op) {
                   op.page.write(w);
                   op.entity.write(w);
                   op.parent.write(w);
                   w.varint(op.index);
                   write_entries(w, op.components);
                 },
                 [&](const MoveEntity& op) {
                   op.entity.write(w);
                   op.from_page.write(w);
                   op.from_parent.write(w);
                   w.varint(op.from_index);
                   op.to_page.write(w);
                   op.to_parent.write(w);
                   w.varint(op.to_index);
                 },
                 [&](const SetComponent& op) {
                   op.owner.write(w);
                   op.key.write(w);
                   write_optional(w, op.before);
                   write_optional(w, op.after);
                 },
                 [&](const InsertRelation& op) {
                   op.relation.write(w);
                   op.value.write(w);
                   write_entries(w, op.components);
                 },
                 [&](const RemoveRelation& op) {
                   op.relation.write(w);
                   op.value.write(w);
                   write_entries(w, op.components);
                 },
                 [&](const SetRelation& op) {
                   op.relation.write(w);
                   op.before.write(w);
                   op.after.write(w);
                 },
             },
             v_);
}

Result<State> apply_operations(const State& state, std::span<const Operation> operations) {
  // Every operation runs on the copy; the first failure returns early and the partly changed copy
  // is dropped. An empty span returns an unchanged copy.
  State copy = state;
  for (const Operation& op : operations)
    TRY(op.apply(copy));
  return copy;
}

std::vector<Operation> inverse_operations(std::span<const Operation> operations) {
  std::vector<Operation> inverse;
  inverse.reserve(operations.size());
  // Walking backwards undoes the last operation first. Example: [A, B] gives [reversed B, reversed
  // A].
  for (auto it = operations.rbegin(); it != operations.rend(); ++it)
    inverse.push_back(it->reversed());
  return inverse;
}

}  // namespace tovana::scene
