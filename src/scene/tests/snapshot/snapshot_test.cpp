// The snapshot itself: pairing a State with its persisted state, the tree and relation reads, the
// asset lookup and the page component.

#include "fixture.hpp"

#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

using SnapshotTest = SnapshotFixture;

// Snapshot::create checks that the State and the persisted state agree on both revision and
// document, and it reports either mismatch with the same message.
TEST_F(SnapshotTest, RefusesAStateAndPersistedStateOfDifferentRevisionsOrDocuments) {
  State at_four = State::empty(project_id());
  // persisted() copies its document and revision from the State it is given, so building it from a
  // second State is how a mismatch is made.
  at_four.set_revision(storage::Revision(4));
  State at_five = at_four;
  at_five.set_revision(storage::Revision(5));
  // A document id that differs from the fixture project's, which the refusal below confirms.
  base::Uuid other;
  other.bytes[0] = 0x71;
  State elsewhere = State::empty(ProjectId(storage::DocumentId::from_uuid(other)));
  elsewhere.set_revision(storage::Revision(4));

  const std::string refused = invalid("scene state and blob snapshot identify different revisions");
  // Same document, but revision 5 against 4.
  auto revisions = Snapshot::create(std::make_shared<const State>(at_four), persisted(at_five));
  ASSERT_FALSE(revisions.has_value());
  EXPECT_EQ(revisions.error().message(), refused);
  // Same revision, but a different document.
  auto documents = Snapshot::create(std::make_shared<const State>(at_four), persisted(elsewhere));
  ASSERT_FALSE(documents.has_value());
  EXPECT_EQ(documents.error().message(), refused);

  auto same = Snapshot::create(std::make_shared<const State>(at_four), persisted(at_four));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->revision(), storage::Revision(4));
  EXPECT_EQ(same->document_id(), project_id().document());
}

// page
//   A (eid 10): A1 (11), A2 (12)
//   B (eid 20): B1 (21)
class SnapshotTreeTest : public SnapshotFixture {
 protected:
  // A and B carry origin and group records of their own; the leaves are added with the fixture's
  // defaults.
  SnapshotTreeTest() {
    scene_.page(page_);
    scene_.add(page_, a_, list({{EntityOrigin::kKey, origin()}, {Group::kKey, group()}}));
    scene_.add(a_, a1_);
    scene_.add(a_, a2_);
    scene_.add(page_, b_, list({{EntityOrigin::kKey, origin()}, {Group::kKey, group()}}));
    scene_.add(b_, b1_);
  }

  Scene scene_;
  const EntityId page_ = eid(1), a_ = eid(10), a1_ = eid(11), a2_ = eid(12), b_ = eid(20),
                 b1_ = eid(21);
};

// Pre-order: a parent comes before its children, and siblings keep their order. subtree includes
// the root and descendants leaves it out; both reject an unknown id.
TEST_F(SnapshotTreeTest, SubtreeAndDescendantsArePreOrder) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.subtree(page_).value(), (std::vector<EntityId>{page_, a_, a1_, a2_, b_, b1_}));
  EXPECT_EQ(s.descendants(page_).value(), (std::vector<EntityId>{a_, a1_, a2_, b_, b1_}));
  EXPECT_EQ(s.descendants(a_).value(), (std::vector<EntityId>{a1_, a2_}));
  EXPECT_TRUE(s.descendants(a1_).value().empty());
  EXPECT_EQ(s.subtree(a1_).value(), std::vector<EntityId>{a1_});
  EXPECT_EQ(text_of(s.subtree(eid(99))), not_found(eid(99)));
  EXPECT_EQ(text_of(s.descendants(eid(99))), not_found(eid(99)));
}

TEST_F(SnapshotTreeTest, ParentsAndChildren) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.parent(page_).value(), std::nullopt);
  EXPECT_EQ(s.parent(a_).value(), page_);
  EXPECT_EQ(s.parent(b1_).value(), b_);
  EXPECT_EQ(text_of(s.parent(eid(99))), not_found(eid(99)));

  EXPECT_EQ(s.children(page_).value().to_vector(), (std::vector<EntityId>{a_, b_}));
  EXPECT_EQ(s.children(a_).value().to_vector(), (std::vector<EntityId>{a1_, a2_}));
  EXPECT_TRUE(s.children(a2_).value().empty());
  EXPECT_EQ(text_of(s.children(eid(99))), not_found(eid(99)));

  // A move that puts the last child first is what the next snapshot sees; the old one is kept.
  State moved = scene_.state;
  // Index 0 puts b_ first under the page. The earlier snapshot s keeps its own copy of the State,
  // so its order is unchanged.
  ASSERT_TRUE(moved.move_entity(b_, page_, 0).has_value());
  const Snapshot after = snapshot(moved);
  EXPECT_EQ(after.children(page_).value().to_vector(), (std::vector<EntityId>{b_, a_}));
  EXPECT_EQ(s.children(page_).value().to_vector(), (std::vector<EntityId>{a_, b_}));
}

// a_ exists as an entity but is not a page, so page() reports it as not found.
TEST_F(SnapshotTreeTest, OnlyAPageIsAPageButEveryEntityIsAnEntity) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.page(page_).value().id(), page_);
  EXPECT_EQ(text_of(s.page(a_)), not_found(a_));
  EXPECT_EQ(s.entity(a_).value().id(), a_);
  EXPECT_EQ(text_of(s.entity(eid(99))), not_found(eid(99)));
}

// Ids 7, 3 and 5 are inserted out of order; both directions are read back sorted by id. b1_ is
// only ever a target, so it has nothing outgoing.
TEST_F(SnapshotTreeTest, RelationsComeInIdOrderWhateverTheInsertionOrder) {
  scene_.relate(rid(7), relation("dev.tovana.test.link", a1_, b1_));
  scene_.relate(rid(3), relation("dev.tovana.test.link", a1_, b1_));
  scene_.relate(rid(5), relation("dev.tovana.test.link", a2_, b1_));
  const Snapshot s = snapshot(scene_.state);

  std::vector<RelationId> from;
  for (RelationRef r : s.relations_from(a1_))
    from.push_back(r.id());
  EXPECT_EQ(from, (std::vector<RelationId>{rid(3), rid(7)}));
  std::vector<RelationId> to;
  for (RelationRef r : s.relations_to(b1_))
    to.push_back(r.id());
  EXPECT_EQ(to, (std::vector<RelationId>{rid(3), rid(5), rid(7)}));

  EXPECT_TRUE(s.relations_from(eid(99)).empty());
  EXPECT_TRUE(s.relations_to(eid(99)).empty());
  EXPECT_TRUE(s.relations_from(b1_).empty());

  EXPECT_EQ(s.relation(rid(5)).value().value().source, a2_);
  // rid(4) was never related, so it gives the not-found message.
  EXPECT_EQ(text_of(s.relation(rid(4))), "relation " + rid(4).to_string() + " was not found");
}

TEST_F(SnapshotTreeTest, AssetLookup) {
  Assets assets;
  const AssetRole source = AssetRole::create(AssetRole::kSource).value();
  const Asset image{Origin::user(), blob(1), "image/png", {}};
  assets.assets.emplace(source, image);
  ASSERT_TRUE(scene_.state.set_entity_component(a1_, key(Assets::kKey), rec(assets)).has_value());
  // The scope lists blob(1), the blob the image asset refers to.
  const Snapshot s = snapshot(scene_.state, {blob(1)});

  EXPECT_EQ(s.asset(a1_, source).value(), image);
  // A role that is absent and an entity with no Assets component both give an empty optional; only
  // an unknown entity is an error.
  EXPECT_EQ(s.asset(a1_, AssetRole::create("mask").value()).value(), std::nullopt);
  EXPECT_EQ(s.asset(a2_, source).value(), std::nullopt);
  EXPECT_EQ(text_of(s.asset(eid(99), source)), not_found(eid(99)));
}

TEST_F(SnapshotTreeTest, PageComponent) {
  const Snapshot s = snapshot(scene_.state);
  EXPECT_EQ(s.page(page_).value().page().value(), (Page{"1", 800, 1200}));

  State unmarked = scene_.state;
  // With its Page record removed the entity still resolves through page(), but reading the page
  // component then fails as invalid.
  ASSERT_TRUE(unmarked.remove_entity_component(page_, Page::kKey).has_value());
  const Snapshot without = snapshot(unmarked);
  EXPECT_EQ(text_of(without.page(page_).value().page()), invalid("page component is missing"));
}

}  // namespace
}  // namespace tovana::scene
