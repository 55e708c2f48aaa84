#pragma once
// The ten compare-and-set changes of a scene State.
//
// Besides the change itself every operation carries what it expects to find: the position of a
// page or an entity, the exact components of what it inserts or removes, the previous value of a
// component or a relation. apply() checks those expectations against the State before it
// changes anything, so a list of operations recorded on one State can be applied again to a newer
// one and fails cleanly where the scene moved on underneath it, and reversed() inverts any
// operation exactly.
//
// Positions are indexes among a parent's children, or in the page order for a page. Component
// lists are the owner's components as stored entries in the State's key order, the form that
// apply() compares with, so equal components give equal lists.
//
// Each operation is encoded for a patch's identity as revision 1, its kind as a varint (the
// numbers below never change), then its fields in declaration order: ids as revision 1 and 16
// bytes, positions as varints, lists as a count and each stored entry, optional components with a
// presence byte, relation values as their records.

#include "base/encoding.hpp"
#include "scene/checkpoint.hpp"
#include "scene/component.hpp"
#include "scene/component_owner.hpp"
#include "scene/components/structure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovana::scene {

using StoredComponents = std::vector<StoredComponentEntry>;

class Operation {
 public:
  // 0: a page root with exactly `components` at `index` of the page order.
  struct InsertPage {
    EntityId page;
    std::uint32_t index = 0;
    StoredComponents components;
    friend bool operator==(const InsertPage&, const InsertPage&) = default;
  };
  // 1: the page must sit at `index` with exactly `components` and nothing under its root.
  struct RemovePage {
    EntityId page;
    std::uint32_t index = 0;
    StoredComponents components;
    friend bool operator==(const RemovePage&, const RemovePage&) = default;
  };
  // 2: `to` counts the page order with the page taken out.
  struct MovePage {
    EntityId page;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    friend bool operator==(const MovePage&, const MovePage&) = default;
  };
  // 3: a new entity with exactly `components` under `parent` on `page`, at `index`.
  struct InsertEntity {
    EntityId page;
    EntityId entity;
    EntityId parent;
    std::uint32_t index = 0;
    StoredComponents components;
    friend bool operator==(const InsertEntity&, const InsertEntity&) = default;
  };
  // 4: an entity without children that must sit on `page` under `parent` at `index` with exactly
  // `components`.
  struct RemoveLeaf {
    EntityId page;
    EntityId entity;
    EntityId parent;
    std::uint32_t index = 0;
    StoredComponents components;
    friend bool operator==(const RemoveLeaf&, const RemoveLeaf&) = default;
  };
  // 5: the entity with its subtree, from where it must sit to the new place; `to_index` counts
  // the new parent's children with the entity taken out.
  struct MoveEntity {
    EntityId entity;
    EntityId from_page;
    EntityId from_parent;
    std::uint32_t from_index = 0;
    EntityId to_page;
    EntityId to_parent;
    std::uint32_t to_index = 0;
    friend bool operator==(const MoveEntity&, const MoveEntity&) = default;
  };
  // 6: the owner's component under `key` must be `before` (absent: none); `after` replaces it
  // (absent: removes it).
  struct SetComponent {
    ComponentOwner owner;
    ComponentKey key;
    std::optional<StoredComponent> before;
    std::optional<StoredComponent> after;
    friend bool operator==(const SetComponent&, const SetComponent&) = default;
  };
  // 7: a new relation with its own components.
  struct InsertRelation {
    RelationId relation;
    Relation value;
    StoredComponents components;
    friend bool operator==(const InsertRelation&, const InsertRelation&) = default;
  };
  // 8: the relation must hold exactly `value` and `components`.
  struct RemoveRelation {
    RelationId relation;
    Relation value;
    StoredComponents components;
    friend bool operator==(const RemoveRelation&, const RemoveRelation&) = default;
  };
  // 9: the relation's value must be `before`; it becomes `after`, keeping its components. Both
  // endpoints of `after` must exist.
  struct SetRelation {
    RelationId relation;
    Relation before;
    Relation after;
    friend bool operator==(const SetRelation&, const SetRelation&) = default;
  };

  // In the order of the encoded kind numbers.
  using Variant =
      std::variant<InsertPage, RemovePage, MovePage, InsertEntity, RemoveLeaf, MoveEntity,
                   SetComponent, InsertRelation, RemoveRelation, SetRelation>;

  // Implicit from each kind, so that a list reads as {Operation::MovePage{...}, ...}.
  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Operation>)
      Operation(T&& kind)  // NOLINT
      : v_(std::forward<T>(kind)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The encoded kind number, 0 to 9.
  std::uint32_t kind() const { return static_cast<std::uint32_t>(v_.index()); }

  // Checks the expectations in a fixed order, then changes the State. The first failed
  // expectation is a PatchConflict ("page position changed", "page components changed",
  // "entity components changed", "entity position changed", "entity changed pages",
  // "relation changed", "component {key} changed"); a missing entity or relation is
  // EntityNotFound or RelationNotFound; the State's own refusals and the errors of rebuilding
  // component records pass through. On error the State may be partly changed: apply to a copy
  // (apply_operations does).
  Status apply(State& state) const;
  // The operation that undoes this one on the State this one produced. Never fails.
  Operation reversed() const;

  void write(base::Writer& w) const;

  friend bool operator==(const Operation&, const Operation&) = default;

 private:
  Variant v_;
};

// A copy of `state` (shared structure) with every operation applied in order, or the first error;
// `state` itself is never changed.
Result<State> apply_operations(const State& state, std::span<const Operation> operations);

// The inverses in reverse order: applied to the State that `operations` produced, they give back
// the State the operations started from.
std::vector<Operation> inverse_operations(std::span<const Operation> operations);

}  // namespace tovana::scene
