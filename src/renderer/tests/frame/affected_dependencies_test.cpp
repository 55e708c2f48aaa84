/*
 * Tests AffectedDependencies, which is built from a scene snapshot and a Change between two
 * revisions and answers whether a list of render dependencies is touched by that change. It also
 * tests DependencySet, which collects dependencies and freezes them into a sorted list without
 * repeats. The fixture builds a page, takes a snapshot at revision 6 and creates the affected set
 * from it; each case pairs one dependency with the answer intersects must give.
 */
#include "renderer/frame/affected_dependencies.hpp"

#include "renderer/tests/page_fixture.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

namespace D = testing::dep;

class AffectedTest : public testing::PageFixture {
 protected:
  // The snapshot is taken at revision 6, the target revision of every Change these tests build.
  AffectedDependencies affected(const scene::Change& change) {
    const scene::Snapshot snapshot = take(6);
    auto made = AffectedDependencies::create(snapshot, change);
    if (!made) ADD_FAILURE() << made.error().text();
    return std::move(made).value();
  }
  static scene::ComponentKey key(std::string_view k) { return scene::testing::key(k); }
};

// One change removes entity a, changes the page's structure, updates b's geometry, inserts a
// component owned by relation 77, inserts the flows-in relation and removes relation gone.
TEST_F(AffectedTest, EachKindOfChangeMatchesItsDependencies) {
  const scene::EntityId a = balloon(0, 0, 10, 10), b = balloon(20, 0, 10, 10);
  const scene::EntityId layer = text("Hi").layer;
  const scene::RelationId flows = relate(scene::RelationKind::kFlowsIn, layer, a);
  const scene::RelationId gone = testing::rid(90);

  scene::Change change(storage::Revision(5), storage::Revision(6));
  change.entities.push_back({a, scene::EntityChangeKind::Removed});
  change.structure.push_back(page_);
  change.components.push_back({key("dev.tovana.geometry"), scene::ComponentOwner::for_entity(b),
                               scene::ComponentChangeKind::Updated});
  change.components.push_back({key("dev.tovana.origin.note"),
                               scene::ComponentOwner::for_relation(testing::rid(77)),
                               scene::ComponentChangeKind::Inserted});
  change.relations.push_back({flows, scene::RelationChangeKind::Inserted});
  change.relations.push_back({gone, scene::RelationChangeKind::Removed});
  const AffectedDependencies set = affected(change);
  // No component owned by the project changed, so the set is partial.
  EXPECT_FALSE(set.all());

  struct Case {
    RenderDependency dependency;
    bool hit;
  };
  // Hits come from a's removal, the page's children, b's geometry only, relation 77 through its
  // own component, the inserted relation by its id and by its kind at either end (from layer, to
  // a), and gone by its id alone.
  const Case cases[] = {
      {D::entity(a), true},
      {D::entity(b), false},
      {D::children(page_), true},
      {D::children(a), false},
      {D::component(b, "dev.tovana.geometry"), true},
      {D::component(b, "dev.tovana.visibility"), false},
      {D::component(a, "dev.tovana.geometry"), false},
      {D::relation(testing::rid(77)), true},  // its own component changed
      {D::relation(flows), true},
      {D::relation(gone), true},  // removed: caught by its id alone
      {D::relation(testing::rid(78)), false},
      {D::relations_from(layer, "dev.tovana.relation.flows-in"), true},
      {D::relations_from(layer, "dev.tovana.relation.fits-to"), false},
      {D::relations_to(a, "dev.tovana.relation.flows-in"), true},
      {D::relations_to(layer, "dev.tovana.relation.flows-in"), false},
      {D::blob(scene::testing::blob(1)), false},
      {D::family("Playpen Sans"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.intersects({c.dependency}), c.hit) << debug_string(c.dependency);
  }
  // An empty list never intersects a partial set.
  EXPECT_FALSE(set.intersects({}));
}

// A component owned by the project marks everything, so even an empty list intersects.
TEST_F(AffectedTest, AProjectComponentAffectsEverything) {
  scene::Change change(storage::Revision(5), storage::Revision(6));
  change.components.push_back({key("dev.tovana.project"), scene::ComponentOwner::project(),
                               scene::ComponentChangeKind::Updated});
  const AffectedDependencies set = affected(change);
  EXPECT_TRUE(set.all());
  EXPECT_TRUE(set.intersects({}));
  EXPECT_TRUE(set.intersects({D::family("x")}));
}

// An updated relation that the snapshot does not hold makes create fail, while the removed
// relation in the first test was accepted by its id alone.
TEST_F(AffectedTest, ARelationTheSnapshotCannotReadFails) {
  scene::Change change(storage::Revision(5), storage::Revision(6));
  change.relations.push_back({testing::rid(99), scene::RelationChangeKind::Updated});
  const scene::Snapshot snapshot = take(6);
  EXPECT_FALSE(AffectedDependencies::create(snapshot, change).has_value());
}

// The frozen list is ordered by variant kind first (entity, children, component, family), then by
// data within a kind; entity a, added twice, appears once.
TEST(RenderDependencyTest, ListsSortByVariantThenData) {
  const scene::EntityId a = testing::eid(1), b = testing::eid(2);
  DependencySet set;
  set.add(D::family("Z"));
  set.add(D::component(b, "k"));
  set.add(D::component(a, "z"));
  set.add(D::entity(b));
  set.add(D::children(a));
  set.add(D::entity(a));
  set.add(D::entity(a));
  const std::vector<RenderDependency> expected{D::entity(a),         D::entity(b),
                                               D::children(a),       D::component(a, "z"),
                                               D::component(b, "k"), D::family("Z")};
  EXPECT_EQ(*set.freeze(), expected);
}

// Freezing orders like the variant's own comparison: ids that differ in their first or last
// byte only, blobs alike in their first sixteen bytes, one id under several keys, and repeats.
TEST(DependencySetTest, FreezingSortsLikeTheVariantAndDropsRepeats) {
  // The hash is never reset, so the byte 0 set for one id stays in the first blob of the next id,
  // and blobs differ in one end byte only.
  base::Hash256 hash{};
  std::vector<RenderDependency> items;
  for (std::uint32_t n : {1u, 2u, 300u, 0x01000000u}) {
    const scene::EntityId id = testing::eid(n);
    items.push_back(dependency::Entity{id});
    items.push_back(dependency::Children{id});
    items.push_back(dependency::Component{id, "dev.tovana.geometry"});
    items.push_back(dependency::Component{id, "dev.tovana.geometri"});
    items.push_back(dependency::RelationsFrom{id, "flows-in"});
    items.push_back(dependency::RelationsTo{id, "presents"});
    items.push_back(dependency::Relation{testing::rid(n)});
    hash[31] = static_cast<std::uint8_t>(n);
    items.push_back(dependency::Blob{storage::BlobId::from_hash(hash)});
    hash[0] = static_cast<std::uint8_t>(n + 1);
    items.push_back(dependency::Blob{storage::BlobId::from_hash(hash)});
    items.push_back(dependency::Family{"Family " + std::to_string(n)});
  }
  // An empty family name also has to sort and dedupe like any other.
  items.push_back(dependency::Family{""});
  std::vector<RenderDependency> all = items;
  all.insert(all.end(), items.begin(), items.end());
  // Each item appears twice and the list is shuffled with a fixed seed, so the run is repeatable
  // and freeze must sort and drop repeats by itself.
  std::mt19937 shuffle(7);
  std::shuffle(all.begin(), all.end(), shuffle);

  DependencySet set;
  for (const RenderDependency& d : all)
    set.add(d);
  // The expected list uses std::sort and std::unique, so freeze must agree with the variant's own
  // operator< and operator==.
  std::vector<RenderDependency> expected = items;
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(*set.freeze(), expected);
  // make_dependencies on the same shuffled list must give the same frozen result.
  EXPECT_EQ(*make_dependencies(all), expected);
}

}  // namespace
}  // namespace tovana::renderer
