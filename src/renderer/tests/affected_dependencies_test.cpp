/*
 * Tests how AffectedDependencies turns a hand-built change from revision 5 to 6 into a set that
 * answers whether a dependency list is touched. Changes to entities, children, components on
 * entities, relations and the project are each matched against dependencies they should and should
 * not hit. A change naming a relation the snapshot lacks must fail to build. A last test checks
 * the order DependencySet::freeze gives its items.
 */
#include "renderer/affected_dependencies.hpp"

#include "renderer/tests/page_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

namespace D = testing::dep;

class AffectedTest : public testing::PageFixture {
 protected:
  // The snapshot is taken at revision 6, the change's target; a failed create is recorded as a
  // test failure before value() is read.
  AffectedDependencies affected(const scene::Change& change) {
    const scene::Snapshot snapshot = take(6);
    auto made = AffectedDependencies::create(snapshot, change);
    if (!made) ADD_FAILURE() << made.error().text();
    return std::move(made).value();
  }
  static scene::ComponentKey key(std::string_view k) { return scene::testing::key(k); }
};

TEST_F(AffectedTest, EachKindOfChangeMatchesItsDependencies) {
  const scene::EntityId a = balloon(0, 0, 10, 10), b = balloon(20, 0, 10, 10);
  const scene::EntityId layer = text("Hi").layer;
  const scene::RelationId flows = relate(scene::RelationKind::kFlowsIn, layer, a);
  const scene::RelationId gone = testing::rid(90);

  // One change that holds every kind of entry at once, so the cases below also show that entries
  // do not spill onto unrelated dependencies.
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
  // Nothing here is owned by the project, so the set stays partial and answers item by item.
  EXPECT_FALSE(set.all());

  struct Case {
    RenderDependency dependency;
    bool hit;
  };
  // Removing a does not reach a's children or components, only Entity(a). The component on
  // relation 77 reaches Relation(77). The inserted flows relation reaches its own id, its source's
  // outgoing list and its target's incoming list of that kind, but not the reverse directions.
  // Blobs and font families are never reached by scene entries.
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
  // An empty list has nothing to intersect with a partial set.
  EXPECT_FALSE(set.intersects({}));
}

// A project component marks the whole set, which then intersects any list, even an empty one or
// one holding only a font family.
TEST_F(AffectedTest, AProjectComponentAffectsEverything) {
  scene::Change change(storage::Revision(5), storage::Revision(6));
  change.components.push_back({key("dev.tovana.project"), scene::ComponentOwner::project(),
                               scene::ComponentChangeKind::Updated});
  const AffectedDependencies set = affected(change);
  EXPECT_TRUE(set.all());
  EXPECT_TRUE(set.intersects({}));
  EXPECT_TRUE(set.intersects({D::family("x")}));
}

TEST_F(AffectedTest, ARelationTheSnapshotCannotReadFails) {
  scene::Change change(storage::Revision(5), storage::Revision(6));
  change.relations.push_back({testing::rid(99), scene::RelationChangeKind::Updated});
  const scene::Snapshot snapshot = take(6);
  // Reading relation 99 at revision 6 fails, and create passes that failure on instead of skipping
  // the entry.
  EXPECT_FALSE(AffectedDependencies::create(snapshot, change).has_value());
}

// Items order by alternative first (Entity, then Children, Component, Family) and then by their
// data. The second Entity(a) is dropped as a duplicate.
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

}  // namespace
}  // namespace tovana::renderer
