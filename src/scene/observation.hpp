#pragma once
// What a change read of the scene it was built on, so that it can be re-checked on another State.
//
// An edit records an observation for every read its result depends on: the page order's version,
// one page's version (absent when the page did not exist), the ordered children of an entity, or
// the fingerprint of one owner's component under a key (absent when there was none). Rebasing a
// patch checks every observation against the target State before it applies any operation; one
// that no longer holds is a PatchConflict. A patch keeps its observations through every rebase.
//
// Observations order by kind, then by their fields, which is how an edit lists them. Each is
// encoded for a patch's identity as revision 1, its kind as a varint, then its fields.

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "scene/component.hpp"
#include "scene/component_owner.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/state.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tovana::scene {

class Observation {
 public:
  // 0: State::page_order_version.
  struct PageOrder {
    std::uint64_t version = 0;
    friend auto operator<=>(const PageOrder&, const PageOrder&) = default;
  };
  // 1: the page's version, or none when it did not exist.
  struct Page {
    EntityId page;
    std::optional<std::uint64_t> version;
    friend auto operator<=>(const Page&, const Page&) = default;
  };
  // 2: the entity's child ids in child order.
  struct Children {
    EntityId entity;
    std::vector<EntityId> children;
    friend auto operator<=>(const Children&, const Children&) = default;
  };
  // 3: the fingerprint of the owner's record under `key`, or none when it had none.
  struct Component {
    ComponentOwner owner;
    ComponentKey key;
    std::optional<base::Hash256> fingerprint;
    friend auto operator<=>(const Component&, const Component&) = default;
  };

  using Variant = std::variant<PageOrder, Page, Children, Component>;

  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Observation>)
      Observation(T&& kind)  // NOLINT
      : v_(std::forward<T>(kind)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::uint32_t kind() const { return static_cast<std::uint32_t>(v_.index()); }

  // Success when the State still shows what was read. Otherwise a PatchConflict: "observed
  // project page order changed", "observed page {id} changed", "children of entity {id} changed"
  // (also when the entity is gone), "observed component {key} changed". A component whose owner
  // is gone gives the lookup's own EntityNotFound or RelationNotFound.
  Status check(const State& state) const;

  void write(base::Writer& w) const;

  friend auto operator<=>(const Observation&, const Observation&) = default;
  friend bool operator==(const Observation&, const Observation&) = default;

 private:
  Variant v_;
};

}  // namespace tovana::scene
