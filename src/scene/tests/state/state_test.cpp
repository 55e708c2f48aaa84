// The State's reads, its sharing between copies, and every change with its failures and its
// effect on the version counters.

#include "fixtures.hpp"

#include <deque>
#include <functional>
#include <map>
#include <thread>

namespace tovana::scene::state_test {
namespace {

using namespace testing;

// Page roots P, Q, R and their entities; NOBODY and NO_RELATION are ids the fixture never uses.
const EntityId P = eid(1), Q = eid(2), R = eid(3);
const EntityId A = eid(10), X = eid(11), Y = eid(12), Z = eid(13), G = eid(14);
const EntityId Q1 = eid(20), R1 = eid(30), NOBODY = eid(99);
const RelationId LINK = rid(1), SAME_PAGE = rid(2), NO_RELATION = rid(99);
constexpr std::string_view kLink = "dev.example.link";

// Pages P, Q, R. P: A with children X (with child G), Y, Z. Q: Q1. R: R1.
// LINK goes from A to Q1, SAME_PAGE from X to Y.
State fixture() {
  Scene s;
  s.page(P);
  s.page(Q);
  s.page(R);
  s.add(P, A);
  // X alone carries dev.example.mark, which tests use to watch the per-page component index.
  s.add(A, X, list({{EntityOrigin::kKey, origin()}, {"dev.example.mark", geometry()}}));
  s.add(A, Y);
  s.add(A, Z);
  s.add(X, G);
  s.add(Q, Q1);
  s.add(R, R1);
  s.relate(LINK, relation(kLink, A, Q1));
  // SAME_PAGE has both ends on P; LINK crosses from P to Q.
  s.relate(SAME_PAGE, relation(kLink, X, Y));
  return s.state;
}

// Reads a copy on the side, so that a reader runs beside the writer.
void read_beside(const State& copy, const State& base) {
  // No thread's writes add or remove pages, so a copy always holds the base's 3 pages.
  EXPECT_EQ(copy.page_order().size(), base.page_order().size());
}

std::vector<EntityId> children(const State& s, const EntityId& id) {
  // Unwraps, so the id must be in the State.
  return s.child_ids(id).value();
}
std::uint64_t version(const State& s, const EntityId& page) {
  // Each page carries its own change counter, read through the page handle.
  return s.page(page).value()->version();
}

TEST(StateReads, EmptyState) {
  // A State with no pages: no blobs, revision 0, page-order version 0, and it still validates.
  State s = State::empty(project_id());
  EXPECT_TRUE(s.referenced_blobs().empty());
  EXPECT_EQ(text_of(s.page_for(P)), not_found(P));
  EXPECT_EQ(s.revision(), storage::Revision(0));
  EXPECT_EQ(s.page_order_version(), 0u);
  EXPECT_TRUE(s.validate().has_value());
}

TEST(StateReads, PositionsTraversalsAndComponentIndex) {
  State s = fixture();
  using Position = std::pair<std::optional<EntityId>, std::size_t>;
  // A page root has no parent; its position is its index in the page order, here Q at 1.
  EXPECT_EQ(s.parent_and_position(Q).value(), Position(std::nullopt, 1));
  EXPECT_EQ(s.parent_and_position(Z).value(), Position(A, 2));
  EXPECT_EQ(s.parent_and_position(G).value(), Position(X, 0));
  EXPECT_EQ(text_of(s.parent_and_position(NOBODY)), not_found(NOBODY));

  const PageState& page = *s.page(P).value();
  // descendants includes the entity itself, in pre-order; from the root it gives the whole page.
  EXPECT_EQ(page.descendants(G).value(), std::vector<EntityId>{G});
  EXPECT_EQ(page.descendants(P).value(), page.ordered_ids());
  EXPECT_EQ(page.ordered_ids(), (std::vector<EntityId>{P, A, X, G, Y, Z}));
  EXPECT_EQ(page.entity_count(), 6u);
  // A page handle only sees its own page, so Q1 on page Q is not found from P.
  EXPECT_EQ(text_of(page.descendants(Q1)), not_found(Q1));

  EXPECT_TRUE(page.entities_with("dev.example.none").empty());
  EXPECT_EQ(page.entities_with("dev.example.mark"), std::vector<EntityId>{X});
  // Pre-order, not insertion order: Z gets the key first, then G, which stands before it.
  ASSERT_TRUE(s.set_entity_component(Z, key("dev.example.late"), visibility()).has_value());
  ASSERT_TRUE(s.set_entity_component(G, key("dev.example.late"), visibility()).has_value());
  EXPECT_EQ(s.page(P).value()->entities_with("dev.example.late"), (std::vector<EntityId>{G, Z}));
  // A key whose last carrier lets go is gone from the index.
  ASSERT_TRUE(s.remove_entity_component(X, "dev.example.mark").has_value());
  EXPECT_TRUE(s.page(P).value()->entities_with("dev.example.mark").empty());

  // X has one outgoing relation, SAME_PAGE; LINK is Q1's only incoming one.
  EXPECT_EQ(s.outgoing_relations(X).size(), 1u);
  EXPECT_EQ(s.incoming_relations(Q1).front(), LINK);
  EXPECT_TRUE(s.outgoing_relations(Q1).empty());
  // component() succeeds with null for a missing key on an existing entity, whereas an unknown
  // relation id is an error.
  EXPECT_NE(s.component(X, EntityOrigin::kKey).value(), nullptr);
  EXPECT_EQ(s.component(X, "dev.example.none").value(), nullptr);
  EXPECT_EQ(text_of(s.relation_component(NO_RELATION, "dev.example.none")),
            "relation " + NO_RELATION.to_string() + " was not found");
}

TEST(StateReads, ReferencedBlobsAreSortedAndUnique) {
  // Blobs come from project, entity and relation components alike: {9,3}, {3,1} and {5,9} merge
  // into 1, 3, 5, 9.
  State s = fixture();
  s.set_project_component(key(Assets::kKey), assets({9, 3}));
  ASSERT_TRUE(s.set_entity_component(Q1, key(Assets::kKey), assets({3, 1})).has_value());
  ASSERT_TRUE(s.set_relation_component(LINK, key(Assets::kKey), assets({5, 9})).has_value());
  EXPECT_EQ(s.referenced_blobs(),
            (std::vector<storage::BlobId>{blob(1), blob(3), blob(5), blob(9)}));
}

// Copies share every page; a change copies only the page it touches.
TEST(StateSharing, ChangingOnePageLeavesCopiesAndOtherPagesShared) {
  State before = fixture();
  State after = before;
  const PageState* old_p = before.page(P).value();
  // Inserting into P through the copy gives after a new PageState for P.
  ASSERT_TRUE(after.insert_entity(P, eid(50), A, 0, plain()).has_value());

  EXPECT_NE(after.page(P).value(), old_p);
  EXPECT_EQ(before.page(P).value(), old_p);
  EXPECT_EQ(before.page(P).value()->ordered_ids(), (std::vector<EntityId>{P, A, X, G, Y, Z}));
  EXPECT_FALSE(before.contains_entity(eid(50)));
  // Q, R and the project components are untouched, so both States still point at the same objects.
  EXPECT_EQ(after.page(Q).value(), before.page(Q).value());
  EXPECT_EQ(after.page(R).value(), before.page(R).value());
  EXPECT_EQ(&after.project_components(), &before.project_components());

  // A second change of the same page writes the now private copy in place.
  const PageState* private_p = after.page(P).value();
  ASSERT_TRUE(after.insert_entity(P, eid(51), A, 0, plain()).has_value());
  EXPECT_EQ(after.page(P).value(), private_p);
}

// Copies of one State changed on several threads at once: each sees only its own changes, and the
// shared original none. Run under ThreadSanitizer, this checks that shared pieces are never
// written in place.
TEST(StateSharing, CopiesChangeOnSeparateThreads) {
  const State base = fixture();
  const auto base_bytes = bytes_of(base);
  // Four copies, all sharing base's pieces at the start.
  std::vector<State> results(4, base);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < results.size(); ++t) {
    // Each thread writes only its own results[t] and reads base, which no thread writes.
    threads.emplace_back([&results, &base, t] {
      State& mine = results[t];
      // Odd threads add under A on page P, even ones under Q1 on page Q; ids 1000 + t*100 + i
      // never collide across threads, e.g. thread 2 uses 1200 to 1249.
      for (std::uint32_t i = 0; i < 50; ++i) {
        const State snapshot = mine;  // a reader's copy, taken and dropped while writing goes on
        (void)mine.insert_entity(t % 2 ? P : Q, eid(1000 + t * 100 + i), t % 2 ? A : Q1, 0,
                                 plain());
        (void)mine.set_relation_component(LINK, key("dev.example.t"), origin());
        (void)mine.move_page(R, t % 3);
        // The same key is put on every round, each put landing while snapshot still shares the
        // State's pieces.
        mine.set_project_component(key("dev.example.t"), origin());
        read_beside(snapshot, base);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // base must encode to the same bytes after all threads, so no shared piece was written in place.
  EXPECT_EQ(bytes_of(base), base_bytes);
  for (std::uint32_t t = 0; t < results.size(); ++t) {
    // Each thread's page grows by its 50 inserts: thread 1 ends with 6 + 50 = 56 entities on P,
    // thread 0 with 2 + 50 = 52 on Q.
    EXPECT_EQ(results[t].page(t % 2 ? P : Q).value()->entity_count(), (t % 2 ? 6u : 2u) + 50u);
    // No copy holds another thread's ids: thread 3 checks for 1000, thread 0's first id.
    EXPECT_FALSE(results[t].contains_entity(eid(1000 + ((t + 1) % 4) * 100)));
  }
}

TEST(StateChanges, MovePageCountsPositionsWithThePageTakenOut) {
  State s = fixture();
  // t below is a separate fixture() with the same starting counter, so v serves both.
  const std::uint64_t v = s.page_order_version();
  // With P taken out the order is Q, R, and position 2 is after R.
  ASSERT_TRUE(s.move_page(P, 2).has_value());
  EXPECT_EQ(s.page_order(), (std::vector<EntityId>{Q, R, P}));

  State t = fixture();
  // Only positions 0 to 2 exist once P is out, so 3 is refused and the order stays.
  EXPECT_EQ(text_of(t.move_page(P, 3)), invalid("page move position is out of range"));
  EXPECT_EQ(t.page_order(), (std::vector<EntityId>{P, Q, R}));
  // Moving P to where it already is still succeeds and raises the page-order version by one.
  ASSERT_TRUE(t.move_page(P, 0).has_value());
  EXPECT_EQ(t.page_order(), (std::vector<EntityId>{P, Q, R}));
  EXPECT_EQ(t.page_order_version(), v + 1);
}

TEST(StateChanges, MoveAmongSiblingsCountsPositionsWithTheEntityTakenOut) {
  State s = fixture();
  // X is taken out of A's children first, leaving Y, Z; position 2 then puts it last, with G still
  // under it.
  ASSERT_TRUE(s.move_entity(X, A, 2).has_value());
  EXPECT_EQ(children(s, A), (std::vector<EntityId>{Y, Z, X}));
  EXPECT_EQ(children(s, X), std::vector<EntityId>{G});

  State t = fixture();
  // A has 3 children; without X, positions run 0 to 2.
  EXPECT_EQ(text_of(t.move_entity(X, A, 3)), invalid("entity move position is out of range"));
  EXPECT_EQ(children(t, A), (std::vector<EntityId>{X, Y, Z}));
}

TEST(StateChanges, SubtreeMovedAcrossPagesKeepsIdsComponentsAndOrder) {
  State s = fixture();
  // eid(15) goes under X after G, so the moved subtree holds X, G, eid(15) in that order.
  ASSERT_TRUE(s.insert_entity(P, eid(15), X, 1, plain()).has_value());
  // A copy of X's component list, to compare keys and records with after the move.
  const auto x_components = s.entity(X).value()->components;
  const std::uint64_t vp = version(s, P), vq = version(s, Q);

  ASSERT_TRUE(s.move_entity(X, Q1, 0).has_value());
  EXPECT_EQ(children(s, Q1), std::vector<EntityId>{X});
  EXPECT_EQ(children(s, X), (std::vector<EntityId>{G, eid(15)}));
  EXPECT_EQ(children(s, A), (std::vector<EntityId>{Y, Z}));
  for (const EntityId& id : {X, G, eid(15)})
    EXPECT_EQ(s.page_for(id).value(), Q);
  const auto& moved = s.entity(X).value()->components;
  ASSERT_EQ(moved.size(), x_components.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(moved[i].first, x_components[i].first);
    // Each moved record must still share with the record read before the move.
    EXPECT_TRUE(moved[i].second.shares_with(x_components[i].second));
  }
  // The component index follows the entity: page P loses X as a dev.example.mark carrier, page Q
  // gains it.
  EXPECT_EQ(s.page(P).value()->entities_with("dev.example.mark"), std::vector<EntityId>{});
  EXPECT_EQ(s.page(Q).value()->entities_with("dev.example.mark"), std::vector<EntityId>{X});
  // One move raises the page left and the page entered by one each.
  EXPECT_EQ(version(s, P), vp + 1);
  EXPECT_EQ(version(s, Q), vq + 1);
  // Relations are keyed by id and follow the entities.
  EXPECT_EQ(s.outgoing_relations(X).front(), SAME_PAGE);
}

// The page handle's subtree changes keep the State's entity-to-page index in step: the same move
// made by hand through two pages ends where move_entity ends.
TEST(StateChanges, SubtreeChangesThroughThePageHandleKeepTheEntityIndex) {
  State moved = fixture();
  ASSERT_TRUE(moved.move_entity(X, Q1, 0).has_value());

  State s = fixture();
  // detach_subtree takes X and G off P; until the attach, the State's index has no page for them.
  auto subtree = s.page_mut(P).value()->detach_subtree(X);
  ASSERT_TRUE(subtree.has_value());
  for (const EntityId& id : {X, G}) {
    EXPECT_FALSE(s.contains_entity(id));
    EXPECT_EQ(text_of(s.page_for(id)), not_found(id));
  }
  // Attaching under Q1 at 0 must end exactly where move_entity(X, Q1, 0) ends, indexes included.
  ASSERT_TRUE(s.page_mut(Q).value()->attach_subtree(Q1, 0, *std::move(subtree)).has_value());
  EXPECT_EQ(s.page_for(G).value(), Q);
  EXPECT_EQ(s.content_difference(moved), std::nullopt);
}

TEST(StateChanges, RemovalsKeepRelationsUntilTheirCallerRemovesThem) {
  State s = fixture();
  // Q1 must go before Q, since a page with children cannot be removed.
  ASSERT_TRUE(s.remove_leaf(Q1).has_value());
  ASSERT_TRUE(s.remove_page(Q).has_value());
  // Both relations remain, LINK now pointing at an id that is on no page.
  EXPECT_EQ(s.relation_count(), 2u);
  EXPECT_EQ(s.incoming_relations(Q1).front(), LINK);
  // A removed page id can come back.
  ASSERT_TRUE(s.insert_page(Q, 1, page_components()).has_value());
  EXPECT_EQ(version(s, Q), 0u);

  // Removing the relation clears it from both the target's incoming and the source's outgoing
  // list.
  ASSERT_TRUE(s.remove_relation(LINK).has_value());
  EXPECT_TRUE(s.incoming_relations(Q1).empty());
  EXPECT_TRUE(s.outgoing_relations(A).empty());
}

TEST(StateChanges, ComponentPutAndRemoveReturnWhatTheyReplaced) {
  State s = fixture();
  const std::uint64_t v = version(s, R);
  // Putting a new key returns no previous record; putting it again returns the record it replaced.
  EXPECT_FALSE(s.set_entity_component(R1, key("dev.example.a"), visibility()).value().has_value());
  const auto replaced = s.set_entity_component(R1, key("dev.example.a"), geometry());
  ASSERT_TRUE(replaced.has_value() && replaced->has_value());
  EXPECT_EQ((**replaced).fingerprint(), visibility().fingerprint());
  // Each of the two puts raised R's version, hence v + 2.
  EXPECT_EQ(version(s, R), v + 2);
  // Removing a key R1 does not hold returns nothing and leaves the version as it was.
  EXPECT_FALSE(s.remove_entity_component(R1, "dev.example.b").value().has_value());
  EXPECT_EQ(version(s, R), v + 2);
  EXPECT_EQ(s.remove_entity_component(R1, "dev.example.a").value()->fingerprint(),
            geometry().fingerprint());

  // Project components follow the same rule: the first put returns nothing, the second the old
  // record, and two removals return the record and then nothing.
  EXPECT_FALSE(s.set_project_component(key("dev.example.p"), origin()).has_value());
  EXPECT_TRUE(s.set_project_component(key("dev.example.p"), origin()).has_value());
  EXPECT_TRUE(s.remove_project_component("dev.example.p").has_value());
  EXPECT_FALSE(s.remove_project_component("dev.example.p").has_value());

  // Keys keep byte order with a prefix first, whatever order they came in.
  for (auto k : {"dev.b", "dev.a.b", "dev.a", "dev.B"}) {
    ASSERT_TRUE(s.set_entity_component(R1, key(k), origin()).has_value());
  }
  std::vector<std::string> keys;
  for (const auto& entry : s.entity(R1).value()->components)
    keys.push_back(entry.first.text());
  // Uppercase 'B' sorts before 'a' in byte order and dev.a before dev.a.b as its prefix; the
  // fixture's origin key sorts last.
  EXPECT_EQ(keys, (std::vector<std::string>{"dev.B", "dev.a", "dev.a.b", "dev.b",
                                            "dev.tovana.entity.origin"}));
}

// Callers pass ids they have just read from the same State; a change must not lose track of
// the id while it rearranges the list or the slots the id was read from.
TEST(StateChanges, IdsReadFromTheStateItself) {
  State s = fixture();
  // The id passed is a reference into page_order(), the very list being reordered.
  ASSERT_TRUE(s.move_page(s.page_order().front(), 2).has_value());
  EXPECT_EQ(s.page_order(), (std::vector<EntityId>{Q, R, P}));

  // The id is read from the node being removed.
  ASSERT_TRUE(s.remove_leaf(s.entity(Y).value()->id).has_value());
  EXPECT_FALSE(s.contains_entity(Y));
  // Removing Y must leave the other entities' page index intact.
  EXPECT_EQ(s.page_for(G).value(), P);

  ASSERT_TRUE(s.remove_leaf(Q1).has_value());
  // Q1 first, as Q must be empty; then Q is removed by a reference to the front of the page order.
  ASSERT_TRUE(s.remove_page(s.page_order().front()).has_value());
  EXPECT_EQ(s.page_order(), (std::vector<EntityId>{R, P}));
  EXPECT_FALSE(s.contains_entity(Q));
  // A page root's page is itself.
  EXPECT_EQ(s.page_for(R).value(), R);

  State t = fixture();
  // X now has two outgoing relations; removing through a reference to the first one drops
  // SAME_PAGE only, as the checks below show.
  ASSERT_TRUE(t.insert_relation(rid(3), relation(kLink, X, Z)).has_value());
  ASSERT_TRUE(t.remove_relation(t.outgoing_relations(X).front()).has_value());
  EXPECT_EQ(t.relation(SAME_PAGE), nullptr);
  EXPECT_TRUE(t.incoming_relations(Y).empty());
  EXPECT_EQ(std::vector<RelationId>(t.incoming_relations(Z).begin(), t.incoming_relations(Z).end()),
            std::vector<RelationId>{rid(3)});
  // rid(3) is now X's first outgoing relation; rewriting its source to Y moves it to Y's outgoing
  // list while it stays incoming to Z.
  ASSERT_TRUE(
      t.set_relation_value(t.outgoing_relations(X).front(), relation(kLink, Y, Z)).has_value());
  EXPECT_TRUE(t.outgoing_relations(X).empty());
  EXPECT_EQ(t.outgoing_relations(Y).front(), rid(3));
  EXPECT_EQ(t.incoming_relations(Z).front(), rid(3));

  // A key read from the component list that the removal closes up.
  State u = fixture();
  // Byte order puts dev.example.mark before the origin key, so it is at index 0.
  const ComponentList& components = u.entity(X).value()->components;
  ASSERT_EQ(components[0].first.text(), "dev.example.mark");
  // The key text views into the list that the removal shortens.
  ASSERT_TRUE(u.remove_entity_component(X, components[0].first.text()).value().has_value());
  EXPECT_EQ(u.page(P).value()->entities_with("dev.example.mark"), std::vector<EntityId>{});
  // All 6 entities on P still carry the origin key.
  EXPECT_EQ(u.page(P).value()->entities_with(EntityOrigin::kKey).size(), 6u);
}

// Hands a change either the State's own ids and keys, read where they live, or copies of them
// kept apart from the State.
class Ids {
 public:
  // With copy false the caller's reference comes back unchanged; with copy true a kept copy is
  // returned instead.
  explicit Ids(bool copy) : copy_(copy) {}

  const EntityId& operator()(const EntityId& id) { return keep(entities_, id); }
  const RelationId& operator()(const RelationId& id) { return keep(relations_, id); }
  std::string_view operator()(std::string_view key) {
    if (!copy_) return key;
    keys_.emplace_back(key);
    return keys_.back();
  }

 private:
  // A deque keeps earlier elements in place on push_back, so references returned earlier stay
  // valid through later calls.
  template <class T>
  const T& keep(std::deque<T>& kept, const T& value) {
    if (!copy_) return value;
    kept.push_back(value);
    return kept.back();
  }

  bool copy_;
  std::deque<EntityId> entities_;
  std::deque<RelationId> relations_;
  std::deque<std::string> keys_;
};

// Every change called with ids (and keys) that point into the State it changes does what it does
// with copies of them. The pages of fixture() are its own, so the changes write them in place:
// run under AddressSanitizer, an id read after the memory under it was freed or moved fails here.
TEST(StateChanges, EveryChangeTakesIdsReadFromTheStateItself) {
  // Drops a result's value, so .map(done) turns any Result into a Status.
  auto done = [](auto&&) {};
  struct Case {
    const char* name;
    std::function<Status(State&, Ids&)> change;
  };
  const std::vector<Case> cases = {
      {"insert_page with a relation's endpoint",
       [&](State& s, Ids& ids) -> Status {
         TRY(s.remove_leaf(Q1).map(done));  // LINK still points at it
         // The new page's id is read from LINK's stored target.
         return s.insert_page(ids(s.relation(LINK)->relation.target), 0, page_components());
       }},
      {"remove_page",
       [&](State& s, Ids& ids) -> Status {
         // R1 is removed first so that the last page, R, is empty.
         TRY(s.remove_leaf(R1).map(done));
         return s.remove_page(ids(s.page_order().back())).map(done);
       }},
      {"move_page", [](State& s, Ids& ids) { return s.move_page(ids(s.page_order().front()), 2); }},
      {"insert_entity with the page's own id",
       [](State& s, Ids& ids) {
         // Q holds two nodes; a third one moves them all.
         return s.insert_entity(ids(s.page(Q).value()->id()), eid(60),
                                ids(s.entity(Q1).value()->id), 0, plain());
       }},
      {"remove_leaf",
       [&](State& s, Ids& ids) { return s.remove_leaf(ids(s.entity(Y).value()->id)).map(done); }},
      {"move_entity inside a page",
       [](State& s, Ids& ids) {
         return s.move_entity(ids(s.entity(G).value()->id), ids(s.entity(Z).value()->id), 0);
       }},
      {"move_entity into another page",
       [](State& s, Ids& ids) {
         return s.move_entity(ids(s.entity(X).value()->id), ids(s.entity(Q1).value()->id), 0);
       }},
      {"page_mut and attach_subtree under the root",
       [](State& s, Ids& ids) -> Status {
         // page_order()[1] is Q; the root id is read from the page's own node.
         PageState* q = TRY(s.page_mut(ids(s.page_order()[1])));
         // A two-entity subtree in pre-order: eid(60) as root, eid(61) as its child.
         return q->attach_subtree(ids(q->node(q->root()).id), 0,
                                  {DetachedEntity{eid(60), plain(), std::nullopt},
                                   DetachedEntity{eid(61), plain(), eid(60)}});
       }},
      {"detach_subtree",
       [&](State& s, Ids& ids) -> Status {
         PageState* p = TRY(s.page_mut(P));
         return p->detach_subtree(ids(s.entity(X).value()->id)).map(done);
       }},
      {"insert_relation over an existing id",
       [](State& s, Ids& ids) {
         // Y's incoming relation is SAME_PAGE, so this inserts over an existing id and is refused;
         // the loop only asks both runs to give the same text.
         return s.insert_relation(ids(s.incoming_relations(Y).front()), relation(kLink, Y, Z));
       }},
      {"remove_relation",
       [&](State& s, Ids& ids) {
         return s.remove_relation(ids(s.outgoing_relations(X).front())).map(done);
       }},
      {"set_relation_value",
       [&](State& s, Ids& ids) {
         return s.set_relation_value(ids(s.outgoing_relations(X).front()), relation(kLink, Y, Z))
             .map(done);
       }},
      {"set_relation_component",
       [&](State& s, Ids& ids) {
         return s
             .set_relation_component(ids(s.incoming_relations(Q1).front()), key("dev.example.a"),
                                     origin())
             .map(done);
       }},
      {"remove_relation_component",
       [&](State& s, Ids& ids) -> Status {
         // Two components, so that removing index 0 shifts the other down within the same list the
         // key is read from.
         TRY(s.set_relation_component(SAME_PAGE, key("dev.example.a"), origin()).map(done));
         TRY(s.set_relation_component(SAME_PAGE, key("dev.example.b"), origin()).map(done));
         const ComponentList& list = s.relation(SAME_PAGE)->components;
         return s
             .remove_relation_component(ids(s.outgoing_relations(X).front()),
                                        ids(list[0].first.text()))
             .map(done);
       }},
      {"set_entity_component",
       [&](State& s, Ids& ids) {
         return s.set_entity_component(ids(s.entity(Y).value()->id), key("dev.example.a"), origin())
             .map(done);
       }},
      {"remove_entity_component",
       [&](State& s, Ids& ids) {
         const EntityNode& x = *s.entity(X).value();
         // Both the entity id and the key text are read from X's node.
         return s.remove_entity_component(ids(x.id), ids(x.components[0].first.text())).map(done);
       }},
      {"remove_project_component",
       [](State& s, Ids& ids) {
         // set_project_component returns no Status, so this case reports success itself.
         s.set_project_component(key("dev.example.a"), origin());
         s.set_project_component(key("dev.example.b"), origin());
         EXPECT_TRUE(s.remove_project_component(ids(s.project_components()[0].first.text())));
         return Status{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State aliased = fixture();
    State copied = fixture();
    Ids own(false), kept(true);
    // The copied run goes first and sets the expected text; the aliased run must match it.
    const std::string expected = text_of(c.change(copied, kept));
    EXPECT_EQ(text_of(c.change(aliased, own)), expected);
    // Only the case whose name holds "existing" may fail.
    if (std::string_view(c.name).find("existing") == std::string_view::npos) {
      EXPECT_EQ(expected, kOk);
    }
    // Both runs must also match in content and in checkpoint bytes.
    EXPECT_EQ(aliased.content_difference(copied), std::nullopt);
    EXPECT_EQ(bytes_of(aliased), bytes_of(copied));
  }
}

TEST(StateComparison, ContentRegardlessOfCountersRevisionAndSlots) {
  const State a = fixture();
  // The same content reached another way: other counters, another revision, other slot keys.
  State b = fixture();
  // Inserting and removing eid(60), and taking Z out and putting it back at 2, leaves the tree as
  // it was while P's counter moves.
  ASSERT_TRUE(b.insert_entity(P, eid(60), A, 0, plain()).has_value());
  ASSERT_TRUE(b.remove_leaf(Z).has_value());
  ASSERT_TRUE(b.remove_leaf(eid(60)).has_value());
  ASSERT_TRUE(b.insert_entity(P, Z, A, 2, plain()).has_value());
  // Two page moves return P to the front while raising the page-order version.
  ASSERT_TRUE(b.move_page(P, 2).has_value());
  ASSERT_TRUE(b.move_page(P, 0).has_value());
  b.set_revision(storage::Revision(7));
  ASSERT_NE(version(b, P), version(a, P));
  // content_difference ignores counters and revision, so b matches a.
  EXPECT_EQ(a.content_difference(b), std::nullopt);
  EXPECT_TRUE(b.same_content(a));

  auto done = [](auto&&) {};
  struct Case {
    const char* name;
    std::function<Status(State&)> change;
    std::string difference;
  };
  const std::string x = "entity " + X.to_string();
  const std::vector<Case> cases = {
      {"page order", [](State& s) { return s.move_page(R, 0); }, "the page orders differ"},
      {"project component",
       [](State& s) {
         // a holds no project components, and its count comes first in the text: 0 against 1.
         s.set_project_component(key("dev.example.a"), origin());
         return Status{};
       },
       "the project holds 0 components against 1"},
      {"entity component record",
       [&](State& s) {
         // Same key with another record, so the difference names the record.
         return s.set_entity_component(X, key("dev.example.mark"), origin()).map(done);
       },
       x + " has another dev.example.mark record"},
      {"entity component key",
       [&](State& s) -> Status {
         // Swapping one key for another is reported as a key mismatch, not as a count.
         TRY(s.remove_entity_component(X, "dev.example.mark").map(done));
         return s.set_entity_component(X, key("dev.example.other"), geometry()).map(done);
       },
       x + " holds dev.example.mark where the other holds dev.example.other"},
      {"child order", [](State& s) { return s.move_entity(Z, A, 0); },
       "entity " + A.to_string() + " has other children"},
      {"parent", [](State& s) { return s.move_entity(G, Y, 0); }, x + " has other children"},
      {"entity count", [](State& s) { return s.insert_entity(R, eid(60), R1, 0, plain()); },
       "page " + R.to_string() + " holds 2 entities against 3"},
      {"relation value",
       [&](State& s) {
         return s.set_relation_value(LINK, relation("dev.example.other", A, Q1)).map(done);
       },
       "relation " + LINK.to_string() + " has another value"},
      {"relation component",
       [&](State& s) {
         return s.set_relation_component(LINK, key("dev.example.a"), origin()).map(done);
       },
       "relation " + LINK.to_string() + " holds 0 components against 1"},
      {"relation removed", [&](State& s) { return s.remove_relation(LINK).map(done); },
       "2 relations against 1"},
  };
  // Each change runs on a fresh fixture and the first difference found is compared; moving G under
  // Y is reported at X, which lost its child.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State changed = fixture();
    ASSERT_TRUE(c.change(changed).has_value());
    EXPECT_FALSE(changed.same_content(a));
    // value_or shows "<same>" when no difference is found, so a missed change fails with readable
    // text.
    EXPECT_EQ(a.content_difference(changed).value_or("<same>"), c.difference);
  }
}

// Every refused change: its text, and a State left byte for byte as it was.
TEST(StateChanges, FailuresLeaveTheStateUnchanged) {
  const State base = fixture();
  const auto base_bytes = bytes_of(base);
  // insert_entity with X, which already sits under A, reports this text.
  const std::string q1_has_parent = "entity " + X.to_string() + " already has a parent";
  const std::string no_relation = "relation " + NO_RELATION.to_string() + " was not found";
  // The returned change attaches a copy of the subtree under R1 on page R; R1 has no children, so
  // only position 0 is in range.
  auto attach = [](DetachedSubtree subtree, std::size_t position = 0) {
    return [subtree = std::move(subtree), position](State& s) {
      return s.page_mut(R).value()->attach_subtree(R1, position, subtree);
    };
  };
  auto detached = [](const EntityId& id, std::optional<EntityId> parent) {
    return DetachedEntity{id, plain(), parent};
  };

  struct Case {
    const char* name;
    std::function<Status(State&)> change;
    std::string message;
  };
  // Positions are bounded by the current count: 3 pages allow 0 to 3 for insert_page, A's 3
  // children allow 0 to 3 for insert_entity, and G, not among A's children, also gets 0 to 3, so 4
  // fails each time.
  const std::vector<Case> cases = {
      {"insert_page over an entity",
       [](State& s) { return s.insert_page(X, 0, page_components()); },
       invalid("invalid page insertion")},
      {"insert_page past the end",
       [](State& s) { return s.insert_page(eid(60), 4, page_components()); },
       invalid("invalid page insertion")},
      {"remove_page unknown", [](State& s) { return s.remove_page(NOBODY).map([](auto&&) {}); },
       not_found(NOBODY)},
      {"remove_page with children", [](State& s) { return s.remove_page(P).map([](auto&&) {}); },
       "entity " + P.to_string() + " has children"},
      {"move_page unknown", [](State& s) { return s.move_page(NOBODY, 0); }, not_found(NOBODY)},
      {"move_page past the last", [](State& s) { return s.move_page(P, 3); },
       invalid("page move position is out of range")},
      {"insert_entity twice", [](State& s) { return s.insert_entity(R, X, R1, 0, plain()); },
       q1_has_parent},
      {"insert_entity on no page",
       [](State& s) { return s.insert_entity(NOBODY, eid(60), R1, 0, plain()); },
       not_found(NOBODY)},
      {"insert_entity under a parent elsewhere",
       [](State& s) { return s.insert_entity(R, eid(60), A, 0, plain()); }, not_found(A)},
      {"insert_entity past the end",
       [](State& s) { return s.insert_entity(P, eid(60), A, 4, plain()); },
       invalid("entity insertion position is out of range")},
      {"remove_leaf unknown", [](State& s) { return s.remove_leaf(NOBODY).map([](auto&&) {}); },
       not_found(NOBODY)},
      {"remove_leaf of a root", [](State& s) { return s.remove_leaf(R).map([](auto&&) {}); },
       invalid("a page root cannot be removed as a leaf")},
      {"remove_leaf with children", [](State& s) { return s.remove_leaf(X).map([](auto&&) {}); },
       "entity " + X.to_string() + " has children"},
      {"move_entity unknown", [](State& s) { return s.move_entity(NOBODY, A, 0); },
       not_found(NOBODY)},
      {"move_entity to an unknown parent", [](State& s) { return s.move_entity(X, NOBODY, 0); },
       not_found(NOBODY)},
      {"move_entity of a root in its page", [](State& s) { return s.move_entity(P, A, 0); },
       invalid("invalid hierarchy move")},
      {"move_entity onto itself", [](State& s) { return s.move_entity(X, X, 0); },
       invalid("invalid hierarchy move")},
      {"move_entity onto a descendant", [](State& s) { return s.move_entity(A, G, 0); },
       invalid("hierarchy move would create a cycle")},
      {"move_entity of a root to another page", [](State& s) { return s.move_entity(R, A, 0); },
       invalid("a page root cannot move into another page")},
      {"move_entity past the end", [](State& s) { return s.move_entity(G, A, 4); },
       invalid("entity move position is out of range")},
      {"move_entity past the end of another page", [](State& s) { return s.move_entity(X, R1, 1); },
       invalid("entity move position is out of range")},
      {"attach_subtree past the end", attach({detached(eid(60), std::nullopt)}, 1),
       invalid("entity move position is out of range")},
      {"attach_subtree empty", attach({}), invalid("invalid detached subtree")},
      {"attach_subtree with an id on the page",
       attach({detached(eid(60), std::nullopt), detached(R1, eid(60))}),
       invalid("invalid detached subtree")},
      {"attach_subtree with an id on another page", attach({detached(G, std::nullopt)}),
       invalid("invalid detached subtree")},
      {"attach_subtree with two roots",
       attach({detached(eid(60), std::nullopt), detached(eid(61), std::nullopt)}),
       invalid("detached subtree has multiple roots")},
      {"attach_subtree out of pre-order",
       attach({detached(eid(60), std::nullopt), detached(eid(61), eid(62)),
               detached(eid(62), eid(60))}),
       invalid("detached subtree is not in preorder")},
      {"insert_relation twice",
       [](State& s) { return s.insert_relation(LINK, relation(kLink, A, X)); },
       invalid("relation already exists")},
      {"insert_relation to nobody",
       [](State& s) { return s.insert_relation(rid(60), relation(kLink, A, NOBODY)); },
       invalid("relation endpoint is missing")},
      {"remove_relation unknown",
       [](State& s) { return s.remove_relation(NO_RELATION).map([](auto&&) {}); }, no_relation},
      {"set_relation_value unknown",
       [](State& s) {
         return s.set_relation_value(NO_RELATION, relation(kLink, A, X)).map([](auto&&) {});
       },
       no_relation},
      {"set_relation_component unknown",
       [](State& s) {
         return s.set_relation_component(NO_RELATION, key("dev.example.a"), origin())
             .map([](auto&&) {});
       },
       no_relation},
      {"remove_relation_component unknown",
       [](State& s) {
         return s.remove_relation_component(NO_RELATION, "dev.example.a").map([](auto&&) {});
       },
       no_relation},
      {"set_entity_component unknown",
       [](State& s) {
         return s.set_entity_component(NOBODY, key("dev.example.a"), origin()).map([](auto&&) {});
       },
       not_found(NOBODY)},
      {"remove_entity_component unknown",
       [](State& s) {
         return s.remove_entity_component(NOBODY, "dev.example.a").map([](auto&&) {});
       },
       not_found(NOBODY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on a fresh copy of base.
    State copy = base;
    EXPECT_EQ(text_of(c.change(copy)), c.message);
    EXPECT_EQ(bytes_of(copy), base_bytes);
    // The indexes beside the tree, which the checkpoint does not hold, too.
    EXPECT_EQ(copy.content_difference(base), std::nullopt);
    // attach_subtree is called on a page already made private.
    if (std::string_view(c.name).substr(0, 6) != "attach") {
      // A refused change must not even have copied page R away from base.
      EXPECT_EQ(copy.page(R).value(), base.page(R).value()) << "a refused change copied a page";
    }
  }
}

// What each change does to the page-order version and to the versions of P, Q and R.
TEST(StateChanges, VersionEffects) {
  struct Case {
    const char* name;
    std::function<Status(State&)> change;
    std::uint64_t order;
    std::map<EntityId, std::uint64_t> pages;  // raises; pages not named stay
  };
  auto done = [](auto&&) {};
  // order is the rise of the page-order version; pages maps a page to the rise of its own version.
  const std::vector<Case> cases = {
      {"insert_page", [](State& s) { return s.insert_page(eid(60), 3, page_components()); }, 1, {}},
      {"remove_page",
       [&](State& s) -> Status {
         // R's own raise from removing R1 is not checked, since R is gone afterwards.
         TRY(s.remove_leaf(R1).map(done));
         return s.remove_page(R).map(done);
       },
       1,
       {}},
      {"move_page", [](State& s) { return s.move_page(R, 2); }, 1, {}},
      {"insert_entity",
       [](State& s) { return s.insert_entity(Q, eid(60), Q1, 0, plain()); },
       0,
       {{Q, 1}}},
      {"remove_leaf", [&](State& s) { return s.remove_leaf(G).map(done); }, 0, {{P, 1}}},
      {"move_entity inside a page", [](State& s) { return s.move_entity(G, A, 0); }, 0, {{P, 1}}},
      {"move_entity into another page",
       [](State& s) { return s.move_entity(X, Q1, 0); },
       0,
       {{P, 1}, {Q, 1}}},
      {"insert_relation within one page",
       [](State& s) { return s.insert_relation(rid(60), relation(kLink, Y, Z)); },
       0,
       {{P, 1}}},
      {"insert_relation from an entity to itself",
       [](State& s) { return s.insert_relation(rid(60), relation(kLink, Y, Y)); },
       0,
       {{P, 1}}},
      {"insert_relation across pages",
       [](State& s) { return s.insert_relation(rid(60), relation(kLink, Y, R1)); },
       0,
       {{P, 1}, {R, 1}}},
      {"remove_relation",
       [&](State& s) { return s.remove_relation(LINK).map(done); },
       0,
       {{P, 1}, {Q, 1}}},
      {"set_relation_value of the kind only",
       [&](State& s) {
         // Changing only the kind still raises both endpoint pages, P and Q; a self-relation on Y
         // raises P once, not twice.
         return s.set_relation_value(LINK, relation("dev.example.other", A, Q1)).map(done);
       },
       0,
       {{P, 1}, {Q, 1}}},
      {"set_relation_value to a new endpoint",
       [&](State& s) { return s.set_relation_value(SAME_PAGE, relation(kLink, X, R1)).map(done); },
       0,
       {{P, 1}, {R, 1}}},
      {"set_entity_component insert",
       [&](State& s) {
         // Inserting a key and replacing one each raise the holder's page by one.
         return s.set_entity_component(Y, key("dev.example.a"), origin()).map(done);
       },
       0,
       {{P, 1}}},
      {"set_entity_component replace",
       [&](State& s) {
         return s.set_entity_component(Y, key(EntityOrigin::kKey), origin()).map(done);
       },
       0,
       {{P, 1}}},
      {"remove_entity_component present",
       [&](State& s) { return s.remove_entity_component(X, "dev.example.mark").map(done); },
       0,
       {{P, 1}}},
      {"remove_entity_component absent",
       [&](State& s) { return s.remove_entity_component(X, "dev.example.none").map(done); },
       0,
       {}},
      {"set_project_component",
       [](State& s) {
         // Project components live outside every page, so no page version moves.
         s.set_project_component(key("dev.example.a"), origin());
         return Status{};
       },
       0,
       {}},
      {"remove_project_component",
       [](State& s) {
         s.remove_project_component("dev.example.a");
         return Status{};
       },
       0,
       {}},
      {"set_relation_component",
       [&](State& s) {
         // Relation components raise the pages of both endpoints.
         return s.set_relation_component(LINK, key("dev.example.a"), origin()).map(done);
       },
       0,
       {{P, 1}, {Q, 1}}},
      {"remove_relation_component absent",
       [&](State& s) { return s.remove_relation_component(LINK, "dev.example.a").map(done); },
       0,
       {}},
      {"remove_relation_component present",
       [&](State& s) -> Status {
         // Setting raises P once and removing once more, so the table expects 2.
         TRY(s.set_relation_component(SAME_PAGE, key("dev.example.a"), origin()).map(done));
         const std::uint64_t before = version(s, P);
         TRY(s.remove_relation_component(SAME_PAGE, "dev.example.a").map(done));
         EXPECT_EQ(version(s, P), before + 1);
         return Status{};
       },
       0,
       {{P, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const State base = fixture();
    State s = base;
    ASSERT_TRUE(c.change(s).has_value());
    EXPECT_EQ(s.page_order_version(), base.page_order_version() + c.order);
    for (const EntityId& page : s.page_order()) {
      // Pages absent from base, such as eid(60), start at version 0.
      if (!base.page(page)) {
        EXPECT_EQ(version(s, page), 0u) << "a new page starts at 0";
        continue;
      }
      auto it = c.pages.find(page);
      EXPECT_EQ(version(s, page), version(base, page) + (it == c.pages.end() ? 0 : it->second))
          << "page " << page.to_string();
    }
    // None of these changes moves the revision.
    EXPECT_EQ(s.revision(), base.revision());
  }
}

}  // namespace
}  // namespace tovana::scene::state_test
