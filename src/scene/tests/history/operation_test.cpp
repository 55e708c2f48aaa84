// The ten operations: their inverses, a list and its inverse list, the failed expectations with
// their texts, and their encoded form.

#include "history_fixtures.hpp"

#include <functional>
#include <set>

namespace tovana::scene {
namespace {

using namespace testing;

// Every kind once, each valid on the State left by the ones before it (starting from
// history_scene()). The components of inserted things differ from what a default would give.
Recorder all_kinds() {
  // The scene starts with pages P, Q, EMPTY. Each step below is written for the State the earlier
  // steps leave behind, so the positions are only valid in this exact order.
  Recorder r{history_scene(), {}};
  // With three pages, position 3 is the end, so NEW_PAGE is appended. The next step then moves it
  // from 3 to 0, giving NEW_PAGE, P, Q, EMPTY.
  r(Operation::InsertPage{NEW_PAGE, 3, stored(page_components())});
  r(Operation::MovePage{NEW_PAGE, 3, 0});
  // FRESH becomes the first child of NEW_PAGE's own root, so both the page and the parent are
  // NEW_PAGE.
  r(Operation::InsertEntity{NEW_PAGE, FRESH, NEW_PAGE, 0,
                            stored(list({{EntityOrigin::kKey, origin()}, {kMark, geometry()}}))});
  // X leaves position 0 under A on P and becomes FRESH's first child on NEW_PAGE, taking G with
  // it. A's children are now Y, Z.
  r(Operation::MoveEntity{X, P, A, 0, NEW_PAGE, FRESH, 0});
  // set_entity reads the current mark from r.state, so this removes exactly the mark that the
  // InsertEntity step gave FRESH.
  r(set_entity(r.state, FRESH, kMark, std::nullopt));
  r(set_entity(r.state, Y, "dev.example.shown", visibility()));
  // The project has no Project component yet, so the expected previous value is absent.
  r(Operation::SetComponent{ComponentOwner::project(), key(Project::kKey), std::nullopt,
                            rec(Project{lang("ja"), {lang("en")}}).to_stored()});
  r(Operation::InsertRelation{FRESH_LINK, relation(kLink, FRESH, Y),
                              stored(list({{kMark, visibility()}}))});
  // The expected previous value is the visibility mark that history_scene put on LINK. Having no
  // new value removes it.
  r(Operation::SetComponent{ComponentOwner::for_relation(LINK), key(kMark),
                            visibility().to_stored(), std::nullopt});
  // G now sits on NEW_PAGE, so LINK ends up pointing across pages.
  r(Operation::SetRelation{LINK, relation(kLink, A, Q1), relation(kLink, A, G)});
  // SAME_PAGE never got components, so the expected stored components are empty.
  r(Operation::RemoveRelation{SAME_PAGE, relation(kLink, X, Y), {}});
  // X has moved away, so Z is at index 1 under A here, not at its starting index 2.
  r(Operation::RemoveLeaf{P, Z, A, 1, components_of(r.state, Z)});
  // After NEW_PAGE moved to the front, EMPTY is at position 3.
  r(Operation::RemovePage{EMPTY, 3, stored(page_components())});
  return r;
}

// Thirteen operations cover ten kinds, and each is checked to survive a double reversal unchanged.
TEST(Operations, ReversedTwiceIsTheSameOperationAndSwapsWhatTheTableSays) {
  const Recorder r = all_kinds();
  std::set<std::uint32_t> kinds;
  for (const Operation& op : r.operations) {
    kinds.insert(op.kind());
    EXPECT_EQ(op.reversed().reversed(), op) << "kind " << op.kind();
  }
  // Duplicated kinds among the thirteen do not count, so this proves all ten kinds appear at least
  // once.
  EXPECT_EQ(kinds.size(), 10u);

  // The inverse's kind and the exchanged fields.
  const std::uint32_t inverse_kind[] = {1, 0, 2, 4, 3, 5, 6, 8, 7, 9};
  // The table pairs kinds 0 and 1, 3 and 4, and 7 and 8. Kinds 2, 5, 6 and 9 are their own
  // inverse, with fields exchanged instead.
  for (const Operation& op : r.operations)
    EXPECT_EQ(op.reversed().kind(), inverse_kind[op.kind()]);
  const Operation move_page = Operation::MovePage{P, 0, 2};
  EXPECT_EQ(move_page.reversed(), Operation(Operation::MovePage{P, 2, 0}));
  const Operation move_entity = Operation::MoveEntity{X, P, A, 0, Q, Q1, 3};
  // The whole source triple (page, parent, position) trades places with the destination triple.
  EXPECT_EQ(move_entity.reversed(), Operation(Operation::MoveEntity{X, Q, Q1, 3, P, A, 0}));
  // On a fresh scene, X's mark is geometry. So before is geometry, after is visibility, and the
  // inverse must swap them.
  const Operation set = set_entity(history_scene(), X, kMark, visibility());
  const Operation set_inverse = set.reversed();
  const auto* inverse = set_inverse.get<Operation::SetComponent>();
  ASSERT_NE(inverse, nullptr);
  EXPECT_EQ(inverse->before, set.get<Operation::SetComponent>()->after);
  EXPECT_EQ(inverse->after, set.get<Operation::SetComponent>()->before);
  const Operation relation_value =
      Operation::SetRelation{LINK, relation(kLink, A, Q1), relation(kLink, A, G)};
  EXPECT_EQ(relation_value.reversed(),
            Operation(Operation::SetRelation{LINK, relation(kLink, A, G), relation(kLink, A, Q1)}));
}

TEST(Operations, AListThenItsInverseRestoresTheScene) {
  const State start = history_scene();
  const Recorder r = all_kinds();

  // Applying the recorded list in one call to the untouched start must match what the Recorder
  // built one step at a time.
  auto forward = apply_operations(start, r.operations);
  ASSERT_TRUE(forward.has_value()) << text_of(forward);
  EXPECT_EQ(forward->content_difference(r.state), std::nullopt);
  // Checks that the list really changes the scene, so the round trip below cannot pass trivially.
  EXPECT_NE(start.content_difference(*forward), std::nullopt);
  EXPECT_TRUE(forward->validate().has_value()) << text_of(forward->validate());

  // The inverse list runs backwards, so its first entry undoes the last recorded operation.
  const std::vector<Operation> inverse = inverse_operations(r.operations);
  ASSERT_EQ(inverse.size(), r.operations.size());
  EXPECT_EQ(inverse.front(), r.operations.back().reversed());
  auto back = apply_operations(*forward, inverse);
  ASSERT_TRUE(back.has_value()) << text_of(back);
  EXPECT_EQ(back->content_difference(start), std::nullopt);
  // These spot checks follow the content comparison. X is back at index 0 under A on P, LINK again
  // ends at Q1, and the Project component added with no previous value is gone.
  EXPECT_EQ(back->page_order(), start.page_order());
  EXPECT_EQ(back->child_ids(A).value(), start.child_ids(A).value());
  EXPECT_EQ(back->page_for(X).value(), P);
  EXPECT_EQ(back->relation(LINK)->relation, start.relation(LINK)->relation);
  EXPECT_EQ(back->project_component(Project::kKey), nullptr);
}

TEST(Operations, AnEmptyListGivesAnEqualCopy) {
  const State start = history_scene();
  // Even with no operations, a successful result is a separate State whose encoding is
  // byte-for-byte the same.
  auto copy = apply_operations(start, {});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->content_difference(start), std::nullopt);
  EXPECT_EQ(bytes_of(*copy), bytes_of(start));
}

TEST(Operations, SetComponentComparesWithThePreviousValueAndRemoves) {
  // Every operation below is applied in place to this one State, so each step sees the effect of
  // the one before.
  State s = history_scene();
  // Before absent: only when the owner has nothing under the key.
  const Operation add_again = Operation::SetComponent{ComponentOwner::for_entity(X), key(kMark),
                                                      std::nullopt, visibility().to_stored()};
  // X already carries a geometry mark, so expecting nothing under the key is a conflict.
  EXPECT_EQ(text_of(add_again.apply(s)), "patch conflict: component dev.example.mark changed");
  const Operation add_new = Operation::SetComponent{ComponentOwner::for_entity(Y), key(kMark),
                                                    std::nullopt, visibility().to_stored()};
  ASSERT_EQ(text_of(add_new.apply(s)), kOk);
  EXPECT_EQ(s.component(Y, kMark).value()->fingerprint(), visibility().fingerprint());

  // After absent removes, for an entity, a relation and the project alike.
  ASSERT_EQ(text_of(add_new.reversed().apply(s)), kOk);
  EXPECT_EQ(s.component(Y, kMark).value(), nullptr);
  // LINK still carries the visibility mark from history_scene, so the previous value matches and
  // the mark is removed.
  ASSERT_EQ(
      text_of(Operation(Operation::SetComponent{ComponentOwner::for_relation(LINK), key(kMark),
                                                visibility().to_stored(), std::nullopt})
                  .apply(s)),
      kOk);
  EXPECT_EQ(s.relation_component(LINK, kMark).value(), nullptr);
  const Operation project = Operation::SetComponent{ComponentOwner::project(), key(kMark),
                                                    std::nullopt, geometry().to_stored()};
  ASSERT_EQ(text_of(project.apply(s)), kOk);
  ASSERT_NE(s.project_component(kMark), nullptr);
  ASSERT_EQ(text_of(project.reversed().apply(s)), kOk);
  EXPECT_EQ(s.project_component(kMark), nullptr);
}

// make receives the start State so that a case can copy real components and match everything
// except the one point under test.
struct FailureCase {
  const char* name;
  std::function<Operation(const State&)> make;
  std::string expected;
};

TEST(Operations, FailedExpectationsNameWhatChanged) {
  const State start = history_scene();
  const auto conflict = [](const std::string& detail) { return "patch conflict: " + detail; };
  const std::vector<FailureCase> cases = {
      {"remove page at another position",
       [](const State&) {
         // EMPTY is at position 2 of three, so expecting it at 1 conflicts.
         return Operation::RemovePage{EMPTY, 1, stored(page_components())};
       },
       conflict("page position changed")},
      {"remove page with other components",
       [](const State&) {
         // The position matches; only the stored components differ from what the page holds.
         return Operation::RemovePage{EMPTY, 2, stored(plain())};
       },
       conflict("page components changed")},
      {"remove page that is an entity",
       [](const State&) {
         // A is an entity, not a page. The failure is reported as a page position conflict.
         return Operation::RemovePage{A, 0, {}};
       },
       conflict("page position changed")},
      {"remove page that still holds entities",
       [](const State& s) {
         // The components match, so the failure is the hierarchy rule and not a conflict.
         return Operation::RemovePage{P, 0, components_of(s, P)};
       },
       "entity " + P.to_string() + " has children"},
      {"move page from another position",
       [](const State&) {
         return Operation::MovePage{P, 1, 0};
       },
       conflict("page position changed")},
      {"move page past the end",
       [](const State&) {
         // With three pages, the last valid destination is 2.
         return Operation::MovePage{P, 0, 3};
       },
       invalid("page move position is out of range")},
      {"insert page twice",
       [](const State&) {
         return Operation::InsertPage{Q, 0, stored(page_components())};
       },
       invalid("invalid page insertion")},
      {"insert entity twice",
       [](const State&) {
         // Y already sits under A, so inserting it again fails on its parent before anything else.
         return Operation::InsertEntity{P, Y, A, 0, stored(plain())};
       },
       "entity " + Y.to_string() + " already has a parent"},
      {"insert entity past the children",
       [](const State&) {
         // A has three children, so positions 0 to 3 are valid and 4 is past the end.
         return Operation::InsertEntity{P, FRESH, A, 4, stored(plain())};
       },
       invalid("entity insertion position is out of range")},
      {"remove leaf with other components",
       [](const State&) {
         // The position and parent are right (Z is A's third child), but empty components do not
         // match Z's.
         return Operation::RemoveLeaf{P, Z, A, 2, {}};
       },
       conflict("entity components changed")},
      {"remove leaf at another position",
       [](const State& s) {
         return Operation::RemoveLeaf{P, Z, A, 1, components_of(s, Z)};
       },
       conflict("entity position changed")},
      {"remove leaf under another parent",
       [](const State& s) {
         // Z's parent is A, so naming X reports a position conflict rather than a missing entity.
         return Operation::RemoveLeaf{P, Z, X, 2, components_of(s, Z)};
       },
       conflict("entity position changed")},
      {"remove leaf on another page",
       [](const State& s) {
         // Q is not Z's page, and this check gives its own text.
         return Operation::RemoveLeaf{Q, Z, A, 2, components_of(s, Z)};
       },
       conflict("entity changed pages")},
      {"remove a missing leaf",
       [](const State&) {
         return Operation::RemoveLeaf{P, NOBODY, A, 0, {}};
       },
       not_found(NOBODY)},
      {"remove leaf with children",
       [](const State& s) {
         // The components match, but X still holds G.
         return Operation::RemoveLeaf{P, X, A, 0, components_of(s, X)};
       },
       "entity " + X.to_string() + " has children"},
      {"move entity from another page",
       [](const State&) { return Operation::MoveEntity{X, Q, A, 0, Q, Q1, 0}; },
       conflict("entity changed pages")},
      {"move entity whose old parent moved away",
       [](const State&) { return Operation::MoveEntity{X, P, Q1, 0, Q, Q1, 0}; },
       conflict("entity changed pages")},
      {"move entity whose target parent is on another page",
       [](const State&) { return Operation::MoveEntity{X, P, A, 0, P, Q1, 0}; },
       conflict("entity changed pages")},
      {"move entity from another position",
       [](const State&) { return Operation::MoveEntity{X, P, A, 1, Q, Q1, 0}; },
       conflict("entity position changed")},
      {"move a missing entity",
       [](const State&) { return Operation::MoveEntity{NOBODY, P, A, 0, Q, Q1, 0}; },
       not_found(NOBODY)},
      {"move entity under a missing old parent",
       [](const State&) { return Operation::MoveEntity{X, P, NOBODY, 0, Q, Q1, 0}; },
       not_found(NOBODY)},
      {"move entity into its own subtree",
       [](const State&) { return Operation::MoveEntity{X, P, A, 0, P, G, 0}; },
       invalid("hierarchy move would create a cycle")},
      {"set component with another previous value",
       [](const State&) {
         // X's mark is geometry, so expecting visibility as the previous value conflicts even when
         // removing.
         return Operation::SetComponent{ComponentOwner::for_entity(X), key(kMark),
                                        visibility().to_stored(), std::nullopt};
       },
       conflict("component dev.example.mark changed")},
      {"set component of a missing entity",
       [](const State&) {
         return Operation::SetComponent{ComponentOwner::for_entity(NOBODY), key(kMark),
                                        std::nullopt, visibility().to_stored()};
       },
       not_found(NOBODY)},
      {"set component of a missing relation",
       [](const State&) {
         // A missing relation gives its own not-found text, unlike not_found for entities.
         return Operation::SetComponent{ComponentOwner::for_relation(NO_RELATION), key(kMark),
                                        std::nullopt, visibility().to_stored()};
       },
       "relation " + NO_RELATION.to_string() + " was not found"},
      {"insert relation twice",
       [](const State&) {
         // The id is what clashes; the different value does not matter.
         return Operation::InsertRelation{LINK, relation(kLink, A, Y), {}};
       },
       invalid("relation already exists")},
      {"insert relation to a missing entity",
       [](const State&) {
         // FRESH_LINK is unused, so the only fault is the missing endpoint NOBODY.
         return Operation::InsertRelation{FRESH_LINK, relation(kLink, A, NOBODY), {}};
       },
       invalid("relation endpoint is missing")},
      {"remove relation with another value",
       [](const State&) {
         // SAME_PAGE goes from X to Y, so expecting X to Z conflicts.
         return Operation::RemoveRelation{SAME_PAGE, relation(kLink, X, Z), {}};
       },
       conflict("relation changed")},
      {"remove relation when only one of its components changed",
       [](const State&) {
         // The value matches, but LINK's mark is visibility and not geometry. A component mismatch
         // is also reported as the relation having changed.
         return Operation::RemoveRelation{LINK, relation(kLink, A, Q1),
                                          stored(list({{kMark, geometry()}}))};
       },
       conflict("relation changed")},
      {"remove a missing relation",
       [](const State&) {
         return Operation::RemoveRelation{NO_RELATION, relation(kLink, A, Q1), {}};
       },
       "relation " + NO_RELATION.to_string() + " was not found"},
      {"set relation with another previous value",
       [](const State&) {
         return Operation::SetRelation{LINK, relation(kLink, A, Y), relation(kLink, A, Z)};
       },
       conflict("relation changed")},
      {"set relation to a missing entity",
       [](const State&) {
         // The previous value matches; the new endpoint does not exist, which makes the operation
         // invalid rather than a conflict.
         return Operation::SetRelation{LINK, relation(kLink, A, Q1), relation(kLink, A, NOBODY)};
       },
       invalid("relation endpoint is missing")},
      {"set a missing relation",
       [](const State&) {
         return Operation::SetRelation{NO_RELATION, relation(kLink, A, Q1), relation(kLink, A, Z)};
       },
       "relation " + NO_RELATION.to_string() + " was not found"},
  };
  // The encoding of start is kept so each case can prove that a failed list leaves its input
  // unchanged.
  const std::vector<std::uint8_t> before = bytes_of(start);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid operation first, so that a failure later in the list has something to undo.
    const Operation valid =
        Operation::SetComponent{ComponentOwner::project(), key("dev.example.first"), std::nullopt,
                                visibility().to_stored()};
    // The case is built on start. The valid step before it only adds a project component, so it
    // cannot affect what the failing step expects.
    const Operation failing = c.make(start);
    const std::vector<Operation> ops = {valid, failing};
    // The list fails as a whole: the error is the failing step's text, not a partial State.
    auto result = apply_operations(start, ops);
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(bytes_of(start), before);
  }
}

TEST(Operations, EncodedForm) {
  // A fixed id keeps the encoded bytes predictable.
  const EntityId page =
      EntityId::from_uuid(base::Uuid{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32,
                                      0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}});
  base::Writer w;
  Operation(Operation::MovePage{page, 0, 2}).write(w);
  // 21 bytes are the hex segments below in order: 2, 1, 16, 1 and 1.
  EXPECT_EQ(w.bytes().size(), 21u);
  EXPECT_EQ(hex_of(w.bytes()),
            "0102"
            "01"
            "0123456789abcdef1032547698badcfe"
            "00"
            "02");

  // Positions as varints, optional components with a presence byte, owners as their record.
  base::Writer set;
  // With no previous or new value, the encoding ends in two zero presence bytes.
  Operation(
      Operation::SetComponent{ComponentOwner::project(), key("a.b"), std::nullopt, std::nullopt})
      .write(set);
  EXPECT_EQ(hex_of(set.bytes()),
            "0106"
            "0100"
            "0103612e62"
            "00"
            "00");
  base::Writer far;
  Operation(Operation::MovePage{page, 300, 1}).write(far);
  // Skipping 38 hex digits passes the first two segments and the 16 id bytes. The position 300
  // then takes three bytes where 0 took one, and the destination 1 still takes one.
  EXPECT_EQ(hex_of(far.bytes()).substr(38),
            "fb2c01"
            "01");
}

}  // namespace
}  // namespace tovana::scene
