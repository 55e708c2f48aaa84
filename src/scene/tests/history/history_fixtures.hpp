#pragma once
// A small scene for the operation, patch and change tests, and a recorder that applies operations
// one at a time so that each list is known to hold on the State it was written for.

#include "scene/change.hpp"
#include "scene/observation.hpp"
#include "scene/operation.hpp"
#include "scene/patch.hpp"
#include "scene/tests/state/fixtures.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovana::scene::testing {

inline const EntityId P = eid(1), Q = eid(2), EMPTY = eid(3), NEW_PAGE = eid(4);
inline const EntityId A = eid(10), X = eid(11), Y = eid(12), Z = eid(13), G = eid(14);
inline const EntityId Q1 = eid(20), FRESH = eid(30), NOBODY = eid(99);
inline const RelationId LINK = rid(1), SAME_PAGE = rid(2), FRESH_LINK = rid(3),
                        NO_RELATION = rid(99);
inline constexpr std::string_view kLink = "dev.example.link";
inline constexpr std::string_view kMark = "dev.example.mark";

// Pages P, Q, EMPTY. P: A with children X (with child G), Y, Z; X carries a mark. Q: Q1.
// EMPTY holds only its root. LINK goes from A to Q1 and carries a mark, SAME_PAGE from X to Y.
inline State history_scene() {
  Scene s;
  s.page(P);
  s.page(Q);
  s.page(EMPTY);
  s.add(P, A);
  s.add(A, X, list({{EntityOrigin::kKey, origin()}, {kMark, geometry()}}));
  s.add(A, Y);
  s.add(A, Z);
  s.add(X, G);
  s.add(Q, Q1);
  s.relate(LINK, relation(kLink, A, Q1));
  s.relate(SAME_PAGE, relation(kLink, X, Y));
  EXPECT_TRUE(s.state.set_relation_component(LINK, key(kMark), visibility()).has_value());
  return s.state;
}

inline std::shared_ptr<const State> shared(State state) {
  return std::make_shared<const State>(std::move(state));
}

inline StoredComponents stored(const ComponentList& components) {
  return state::stored_component_entries(components);
}

inline StoredComponents components_of(const State& s, const EntityId& id) {
  return stored(s.entity(id).value()->components);
}

inline Operation::SetComponent set_entity(const State& s, const EntityId& id, std::string_view k,
                                          std::optional<ComponentRecord> after) {
  const ComponentRecord* before = s.component(id, k).value();
  std::optional<StoredComponent> b, a;
  if (before) b = before->to_stored();
  if (after) a = after->to_stored();
  return {ComponentOwner::for_entity(id), key(k), b, a};
}

// Applies each operation to `state` as it is recorded; a failure fails the test.
struct Recorder {
  State state;
  std::vector<Operation> operations;

  void operator()(Operation op) {
    auto status = op.apply(state);
    ASSERT_TRUE(status.has_value()) << text_of(status);
    operations.push_back(std::move(op));
  }
};

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tovana::scene::testing
