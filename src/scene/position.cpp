/*
 * Turns a Position into an insertion index among siblings, counting them as if the excluded entity
 * were already gone. For siblings [a, b, c] with b excluded: First gives 0, Last gives 2, Before c
 * gives 1, After c gives 2, and Before b fails because b is not counted.
 */
#include "scene/position.hpp"

#include "base/overloaded.hpp"

#include <algorithm>

namespace tovana::scene {

Result<std::size_t> resolve_position(std::span<const EntityId> siblings, const Position& position,
                                     const std::optional<EntityId>& excluded) {
  // The index of `anchor` among the siblings without the excluded one.
  auto index_of = [&](const EntityId& anchor) -> std::optional<std::size_t> {
    // An anchor equal to the excluded entity counts as absent, so an entity is never placed
    // relative to itself.
    if (excluded && anchor == *excluded) return std::nullopt;
    std::size_t index = 0;
    for (const EntityId& sibling : siblings) {
      if (excluded && sibling == *excluded) continue;
      if (sibling == anchor) return index;
      ++index;
    }
    return std::nullopt;
  };
  std::size_t count = siblings.size();
  // Lowered only when the excluded id is really among the siblings; otherwise Last stays at
  // siblings.size().
  if (excluded && std::find(siblings.begin(), siblings.end(), *excluded) != siblings.end()) {
    --count;
  }
  return std::visit(
      base::Overloaded{
          [](const Position::First&) -> Result<std::size_t> { return std::size_t{0}; },
          [&](const Position::Last&) -> Result<std::size_t> { return count; },
          [&](const Position::Before& before) -> Result<std::size_t> {
            auto index = index_of(before.anchor);
            if (!index) return make_unexpected(Error::invalid("before anchor is not a sibling"));
            return *index;
          },
          [&](const Position::After& after) -> Result<std::size_t> {
            auto index = index_of(after.anchor);
            if (!index) return make_unexpected(Error::invalid("after anchor is not a sibling"));
            return *index + 1;
          },
      },
      position.variant());
}

}  // namespace tovana::scene
