// The edit transaction: the core write, observations, reference checks, finishing, and the
// ownership rules every operation of an edit applies.

#include "scene/tests/edit/edit_fixture.hpp"

#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

class EditCoreTest : public EditFixture {};

ComponentKey visibility_key() {
  return component_key<Visibility>();
}

// Each change appends a SetComponent operation that holds the before and after stored records, and
// a write equal to the current record appends nothing.
TEST_F(EditCoreTest, CoreWriteRecordsOnlyChanges) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  const ComponentRecord a = rec(shown(0.5f));
  const ComponentRecord b = rec(shown(0.25f));

  ASSERT_TRUE(edit.replace_component(owner(first_), visibility_key(), a));
  // A freshly built record with the same content counts as equal, so the comparison is by content
  // and not by object.
  ASSERT_TRUE(edit.replace_component(owner(first_), visibility_key(), rec(shown(0.5f))));
  EXPECT_EQ(edit.operations().size(), 1u) << "an equal record records nothing";

  // Successive writes to one key chain rather than merge: the second operation's before is the
  // first one's after.
  ASSERT_TRUE(edit.replace_component(owner(first_), visibility_key(), b));
  ASSERT_EQ(edit.operations().size(), 2u);
  const auto* first = edit.operations()[0].get<Operation::SetComponent>();
  const auto* second = edit.operations()[1].get<Operation::SetComponent>();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->before.has_value());
  EXPECT_EQ(first->after, a.to_stored());
  EXPECT_EQ(second->before, a.to_stored());
  EXPECT_EQ(second->after, b.to_stored());
  // component() reads the edit's working state, which now holds b.
  EXPECT_EQ(edit.component(owner(first_), visibility_key()).value()->fingerprint(),
            b.fingerprint());

  // Removing what is not there succeeds and records nothing.
  ASSERT_TRUE(edit.replace_component(owner(second_), visibility_key(), std::nullopt));
  ASSERT_TRUE(edit.replace_component(ComponentOwner::project(), visibility_key(), std::nullopt));
  EXPECT_EQ(edit.operations().size(), 2u);
  // The snapshot the edit started from never changes.
  EXPECT_EQ(base.state().component(first_, Visibility::kKey).value(), nullptr);
}

// An owner that does not exist is refused even for a removal, although removing an absent
// component from an existing owner succeeds and records nothing.
TEST_F(EditCoreTest, CoreWriteToMissingOwnersFails) {
  Edit edit = one_page().edit();
  const EntityId nobody = EntityId::create();
  const RelationId no_link = RelationId::create();
  EXPECT_EQ(error_of(edit.replace_component(owner(nobody), visibility_key(), rec(shown(1)))),
            fmt::format("entity {} is not part of the project hierarchy", nobody.to_string()));
  EXPECT_EQ(error_of(edit.replace_component(ComponentOwner::for_relation(no_link), visibility_key(),
                                            std::nullopt)),
            fmt::format("relation {} was not found", no_link.to_string()));
  EXPECT_TRUE(edit.operations().empty());
}

TEST_F(EditCoreTest, ObservationsAreSetsInOrder) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  // Adding under a base parent already observes that parent's children, so after_add is 1.
  const EntityId fresh = edit.add_entity(page_, Position::Last{}).value();
  const std::size_t after_add = edit.observations().size();

  // A write after the observation does not change what was observed: the base's state.
  ASSERT_TRUE(edit.observe_component(owner(second_), visibility_key()));
  ASSERT_TRUE(edit.replace_component(owner(second_), visibility_key(), rec(shown(0.5f))));
  ASSERT_TRUE(edit.observe_component(owner(second_), visibility_key()));
  ASSERT_TRUE(edit.observe_component(owner(first_), component_key<EntityOrigin>()));
  ASSERT_TRUE(edit.observe_children_write(page_));
  ASSERT_TRUE(edit.observe_component(owner(first_), component_key<EntityOrigin>()));
  // Entities the base does not hold are observed as nothing.
  ASSERT_TRUE(edit.observe_component(owner(fresh), visibility_key()));
  ASSERT_TRUE(edit.observe_children_write(fresh));
  ASSERT_TRUE(edit.observe_subtree(first_));

  Patch patch = std::move(edit).finish().value();
  // The Page entry comes from observe_subtree(first_). It is made after two writes on the page
  // (adding fresh and setting second_'s visibility), so its version is the base version plus 2.
  // Children holds the base list without fresh, and the repeated EntityOrigin and children
  // observations collapse into one entry each. The observations on fresh leave no entry at all.
  std::vector<Observation> expected = {
      Observation::Page{page_, base.state().page(page_).value()->version() + 2},
      Observation::Children{page_, {first_, second_}},
      Observation::Component{
          owner(first_), component_key<EntityOrigin>(),
          base.state().component(first_, EntityOrigin::kKey).value()->fingerprint()},
      Observation::Component{owner(second_), visibility_key(), std::nullopt},
  };
  // The patch hands its observations back in sorted order, so the expected list is sorted before
  // the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after_add, 1u) << "adding under a base parent observes its children";
  EXPECT_EQ(std::vector<Observation>(patch.observations().begin(), patch.observations().end()),
            expected);
}

TEST_F(EditCoreTest, ObserveSubtreeBeforeAnyChangeRecordsTheBaseVersion) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  ASSERT_TRUE(edit.observe_subtree(second_));
  const EntityId nobody = EntityId::create();
  // A failed observation records nothing, so only the first subtree observation remains.
  EXPECT_EQ(error_of(edit.observe_subtree(nobody)),
            fmt::format("entity {} is not part of the project hierarchy", nobody.to_string()));
  Patch patch = std::move(edit).finish().value();
  ASSERT_EQ(patch.observations().size(), 1u);
  EXPECT_EQ(patch.observations()[0],
            Observation(Observation::Page{page_, base.state().page(page_).value()->version()}));
  // A patch made only of observations counts as empty.
  EXPECT_TRUE(patch.empty());
}

TEST_F(EditCoreTest, WritingCheckKnowsNewBlobsAndTheBaseScope) {
  const std::vector<std::uint8_t> stored_bytes{1, 2, 3};
  const storage::BlobId in_scope = storage::BlobId::for_bytes(stored_bytes);
  // in_scope is both in the snapshot's blob scope and backed by pending bytes; unknown is in
  // neither.
  Snapshot base =
      snapshot(State::empty(project_id()), {in_scope}, {{in_scope, storage::Bytes(stored_bytes)}});
  Edit edit = base.edit();
  const storage::BlobId unknown = storage::BlobId::for_bytes(std::vector<std::uint8_t>{9});
  EXPECT_TRUE(edit.writing_check().has_blob(in_scope));
  EXPECT_FALSE(edit.writing_check().has_blob(unknown));
  // The reading check answers yes even for a blob outside the scope, while the writing check knows
  // only the scope and new blobs.
  EXPECT_TRUE(edit.reading_check().has_blob(unknown));
}

TEST_F(EditCoreTest, FinishChecksWhatATouchedEntityBecame) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  // A translation on an entity that is no text layer: the write goes through, finish refuses.
  const Translation translation{Authored<std::string>{"hi", Origin::user()}, std::nullopt};
  // The core write checks no entity rules; the entity's final shape is judged only at finish.
  ASSERT_TRUE(
      edit.replace_component(owner(first_), component_key<Translation>(), rec(translation)));
  EXPECT_EQ(error_of(std::move(edit).finish()),
            fmt::format("invalid project: entity {} has a translation but is not a text layer",
                        first_.to_string()));
}

TEST_F(EditCoreTest, FinishChecksRelationsOfTouchedEntities) {
  Snapshot base = one_page();
  Edit setup = base.edit();
  // Both entities become text regions with geometry, so the inside relation from first_ to second_
  // is valid when added.
  ASSERT_TRUE(setup.replace_component(
      owner(first_), component_key<Region>(),
      rec(Region{Origin::user(), semantics::region_kind(semantics::kTextRegion), std::nullopt})));
  ASSERT_TRUE(setup.replace_component(owner(first_), component_key<Geometry>(),
                                      rec(Geometry::rectangle(0, 0, 10, 10))));
  ASSERT_TRUE(setup.replace_component(
      owner(second_), component_key<Region>(),
      rec(Region{Origin::user(), semantics::region_kind(semantics::kTextRegion), std::nullopt})));
  ASSERT_TRUE(setup.replace_component(owner(second_), component_key<Geometry>(),
                                      rec(Geometry::rectangle(5, 5, 10, 10))));
  ASSERT_TRUE(setup.add_relation(semantics::kInside.kind(), first_, second_));
  Snapshot linked = finished(std::move(setup));

  // Taking the region marker away leaves the geometry but breaks the relation, which the edit
  // never changed.
  Edit unmarked = linked.edit();
  ASSERT_TRUE(unmarked.replace_component(owner(second_), component_key<Region>(), std::nullopt));
  EXPECT_EQ(error_of(std::move(unmarked).finish()),
            "invalid project: relation dev.tovana.relation.inside has incompatible endpoints");

  // Taking the geometry away breaks the region itself first.
  Edit edit = linked.edit();
  // When first_ loses its geometry, the region's own rule is reported before the relation it
  // belongs to.
  ASSERT_TRUE(edit.replace_component(owner(first_), component_key<Geometry>(), std::nullopt));
  EXPECT_EQ(error_of(std::move(edit).finish()),
            fmt::format("invalid project: analysis region {} has no geometry", first_.to_string()));
}

TEST_F(EditCoreTest, EmptyEditFinishesIntoAnEmptyPatch) {
  Snapshot base = one_page();
  Edit edit = base.edit();
  // Observing a project component counts as an observation but not as a change.
  ASSERT_TRUE(edit.observe_component(ComponentOwner::project(), component_key<Project>()));
  Patch patch = std::move(edit).finish().value();
  EXPECT_TRUE(patch.empty());
  EXPECT_EQ(patch.observations().size(), 1u);
  EXPECT_TRUE(patch.is_based_on(base));
}

// ---- Ownership ----

enum class There { Nothing, User, SameProducer, OtherProducer };
enum class Permission { None, TakeOver, Replace };

TEST_F(EditCoreTest, OwnershipTable) {
  const std::string user = "pipeline cannot overwrite or remove a user-owned component";
  // The message names kOcr as the owner and kDetection as the editing producer. It shows only
  // producer ids, even though the edit below carries an extra detail.
  const std::string other = fmt::format("producer {} owns this component, not {}",
                                        kOcr.producer.text(), kDetection.producer.text());
  struct Case {
    There there;
    Permission permission;
    std::string refusal;  // empty: allowed
  };
  // Nothing and the same producer are always allowed. A user-owned component is allowed only with
  // Replace, and another producer's only with TakeOver or Replace.
  const std::vector<Case> cases = {
      {There::Nothing, Permission::None, ""},
      {There::Nothing, Permission::TakeOver, ""},
      {There::Nothing, Permission::Replace, ""},
      {There::User, Permission::None, user},
      {There::User, Permission::TakeOver, user},
      {There::User, Permission::Replace, ""},
      {There::SameProducer, Permission::None, ""},
      {There::SameProducer, Permission::TakeOver, ""},
      {There::SameProducer, Permission::Replace, ""},
      {There::OtherProducer, Permission::None, other},
      {There::OtherProducer, Permission::TakeOver, ""},
      {There::OtherProducer, Permission::Replace, ""},
  };
  Snapshot base = one_page();
  for (const Case& c : cases) {
    // The edit uses kDetection's producer id with a different detail, yet the SameProducer case
    // passes, so ownership compares producer ids and ignores the detail.
    Edit edit = base.edit_as(producer(kDetection.producer.text(), "another model"));
    EditTestPeer::take_over(edit, c.permission == Permission::TakeOver);
    EditTestPeer::replace(edit, c.permission == Permission::Replace);
    std::optional<Origin> there;
    if (c.there == There::User) there = Origin::user();
    if (c.there == There::SameProducer) there = Origin::generated(kDetection);
    if (c.there == There::OtherProducer) there = Origin::generated(kOcr);
    // A null pointer stands for There::Nothing, meaning no component is present.
    const Status status = edit.validate_origin_removal(there ? &*there : nullptr);
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.there) << " x " << static_cast<int>(c.permission));
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.has_value()) << error_of(status);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().is<Error::Authorship>());
      EXPECT_EQ(status.error().message(), "component authorship conflict: " + c.refusal);
    }
    // A user edit is never refused.
    Edit by_user = base.edit();
    // Only take_over is raised on the user edit; with or without it, a user edit passes every
    // case.
    EditTestPeer::take_over(by_user, c.permission == Permission::TakeOver);
    EXPECT_TRUE(by_user.validate_origin_removal(there ? &*there : nullptr).has_value());
  }
}

TEST_F(EditCoreTest, LifecycleOriginIsACopyOfTheProducer) {
  Snapshot base = one_page();
  // A plain edit has no lifecycle origin and creates entities as the user's.
  EXPECT_FALSE(base.edit().lifecycle_origin().has_value());
  EXPECT_TRUE(base.edit().creation_origin().is_user());
  const Generation stamp = producer("dev.tovana.pipeline.ocr", "model-3");
  Edit edit = base.edit_as(stamp);
  EXPECT_EQ(edit.lifecycle_origin(), stamp);
  EXPECT_EQ(edit.creation_origin(), Origin::generated(stamp));
}

TEST_F(EditCoreTest, PromoteEntityToUser) {
  Snapshot base = one_page();
  Edit stage = base.edit_as(kOcr);
  const EntityId made = stage.add_entity(page_, Position::Last{}).value();
  Snapshot generated = finished(std::move(stage));

  Edit refused = generated.edit_as(kOcr);
  // A pipeline edit cannot claim ownership, and the refusal records no operation.
  EXPECT_EQ(error_of(refused.promote_entity_to_user(made)),
            "component authorship conflict: pipeline edits cannot claim user entity ownership");
  EXPECT_TRUE(refused.operations().empty());

  Edit edit = generated.edit();
  ASSERT_TRUE(edit.promote_entity_to_user(made));
  ASSERT_EQ(edit.operations().size(), 1u);
  // Promoting an entity that is already the user's succeeds without adding an operation.
  ASSERT_TRUE(edit.promote_entity_to_user(first_)) << "already the user's";
  EXPECT_EQ(edit.operations().size(), 1u);
  // Promotion records no observations.
  EXPECT_TRUE(edit.observations().empty());
  Snapshot promoted = finished(std::move(edit));
  EXPECT_TRUE(promoted.component<EntityOrigin>(made).value()->origin.is_user());
}

}  // namespace
}  // namespace tovana::scene
