#pragma once
// Where a new or moved page or entity goes among its siblings: the project's page order for a
// page, its parent's children for any other entity.
//
//   edit.add_entity(layer_parent, Position::Last{});
//   edit.move_entity(layer, page, Position::Before{other_layer});
//
// Positions name their place relative to the siblings as they will be around the entity: an
// entity being moved is left out of its own siblings, so it can never be its own anchor.

#include "scene/error.hpp"
#include "scene/id.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

namespace tovana::scene {

class Position {
 public:
  // 0: the first place.
  struct First {
    friend bool operator==(const First&, const First&) = default;
  };
  // 1: after every sibling.
  struct Last {
    friend bool operator==(const Last&, const Last&) = default;
  };
  // 2: the anchor's place, pushing it one further.
  struct Before {
    EntityId anchor;
    friend bool operator==(const Before&, const Before&) = default;
  };
  // 3: right after the anchor.
  struct After {
    EntityId anchor;
    friend bool operator==(const After&, const After&) = default;
  };

  using Variant = std::variant<First, Last, Before, After>;

  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Position>)
      Position(T&& form)  // NOLINT
      : v_(std::forward<T>(form)) {}

  const Variant& variant() const { return v_; }
  // The form's tag, 0 to 3 as above.
  std::uint32_t tag() const { return static_cast<std::uint32_t>(v_.index()); }

  friend bool operator==(const Position&, const Position&) = default;

 private:
  Variant v_;
};

// The index that `position` gives among `siblings` once `excluded` (when given) is left out, from
// 0 to the number of remaining siblings. An anchor that is not among them fails with Invalid
// "before anchor is not a sibling" or "after anchor is not a sibling".
Result<std::size_t> resolve_position(std::span<const EntityId> siblings, const Position& position,
                                     const std::optional<EntityId>& excluded = std::nullopt);

}  // namespace tovana::scene
