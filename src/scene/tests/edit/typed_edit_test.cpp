// The typed writes of an edit: set, set_project, remove and observe with their ownership rules,
// and the take-over and replace of translations.

#include "../snapshot/fixture.hpp"

#include "scene/edit.hpp"

#include <string>
#include <vector>

namespace tovana::scene::typed_edit_test {
namespace {

using namespace testing;

// Builds a Generation from a producer id, with optional detail and confidence; value() expects the
// producer text to be accepted.
Generation generation(const std::string& producer = "dev.tovana.pipeline.ocr",
                      std::optional<std::string> detail = std::nullopt,
                      std::optional<float> confidence = std::nullopt) {
  return Generation{ProducerId::create(producer).value(), std::move(detail), confidence};
}

// Prefixes a decoder message the way the edit reports decoding failures.
std::string deserialize(const std::string& message) {
  return "A deserialization error occured: " + message;
}

// Prefixes an ownership refusal the way the edit reports it.
std::string authorship(const std::string& detail) {
  return "component authorship conflict: " + detail;
}

const std::string kUserOwned = "pipeline cannot overwrite or remove a user-owned component";

// Makes a Translation holding words with the given origin, user by default, and leaves its
// trailing optional empty.
Translation text(std::string words, Origin origin = Origin::user()) {
  return Translation{{std::move(words), std::move(origin)}, std::nullopt};
}

Origin made_by(const std::string& producer) {
  return Origin::generated(generation(producer));
}

// Collects every operation as a SetComponent; an operation of any other kind fails the test.
std::vector<const Operation::SetComponent*> writes(const Edit& edit) {
  std::vector<const Operation::SetComponent*> out;
  for (const Operation& op : edit.operations()) {
    const auto* set = op.get<Operation::SetComponent>();
    EXPECT_NE(set, nullptr);
    out.push_back(set);
  }
  return out;
}

template <Component T>
T decoded(const StoredComponent& stored) {
  // Decodes a recorded before or after value; the tests call it only where decoding must succeed.
  const ComponentRecord record = ComponentRecord::from_stored(stored).value();
  return codec::decode<T>(record, ReferenceContext::accept_all()).value();
}

template <Component T>
std::optional<T> read(const Edit& edit, const EntityId& id) {
  // Reads the edit's working value; returns nullopt when the entity has no such component.
  const ComponentRecord* record =
      edit.component(ComponentOwner::for_entity(id), component_key<T>()).value();
  if (record == nullptr) return std::nullopt;
  return codec::decode<T>(*record, ReferenceContext::accept_all()).value();
}

std::vector<Observation> component_observations(const Edit& edit) {
  // Copies the observations in the set's iteration order so that tests can index them.
  return std::vector<Observation>(edit.observations().begin(), edit.observations().end());
}

class TypedEditTest : public SnapshotFixture {
 protected:
  // Builds a page holding a text group with a layer, plus a content entity on the page, linked
  // layer to content by a presents relation.
  TypedEditTest() {
    scene_.page(page_);
    scene_.add(page_, group_,
               list({{EntityOrigin::kKey, origin()},
                     {Group::kKey, group()},
                     {TextGroup::kKey, text_group("en")}}));
    scene_.add(group_, layer_,
               list({{EntityOrigin::kKey, origin()}, {TextLayout::kKey, text_layout()}}));
    scene_.add(page_, content_,
               list({{EntityOrigin::kKey, origin()}, {TextContent::kKey, text_content()}}));
    scene_.relate(rid(1), relation(semantics::kPresents.name, layer_, content_));
  }

  // The layer carrying `value` as its translation in the base.
  Snapshot with_translation(const Translation& value) {
    // Writes into scene_.state itself, so snapshots taken later in the same test also carry this
    // value.
    EXPECT_TRUE(
        scene_.state.set_entity_component(layer_, key(Translation::kKey), rec(value)).has_value());
    return snapshot(scene_.state);
  }

  Scene scene_;
  const EntityId page_ = eid(1), group_ = eid(2), layer_ = eid(3), content_ = eid(4);
};

TEST_F(TypedEditTest, WritesRecordOneOperationPerChange) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  ASSERT_TRUE(edit.set(layer_, text("A")).has_value());
  // Writing the same value a second time records no further operation.
  ASSERT_TRUE(edit.set(layer_, text("A")).has_value());
  ASSERT_EQ(edit.operations().size(), 1u);
  ASSERT_TRUE(edit.set(layer_, text("B")).has_value());

  const auto ops = writes(edit);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]->owner, ComponentOwner::for_entity(layer_));
  EXPECT_EQ(ops[0]->key.text(), Translation::kKey);
  // The first write had no base value, so its before is empty; the second write's before is the
  // first write's value.
  EXPECT_EQ(ops[0]->before, std::nullopt);
  EXPECT_EQ(decoded<Translation>(*ops[1]->before), text("A"));
  EXPECT_EQ(decoded<Translation>(*ops[1]->after), text("B"));
  EXPECT_EQ(read<Translation>(edit, layer_), text("B"));
  EXPECT_TRUE(edit.touched().count(layer_));

  // Taken from the base once, however often the component was written.
  const auto seen = component_observations(edit);
  ASSERT_EQ(seen.size(), 1u);
  const auto* observed = seen[0].get<Observation::Component>();
  ASSERT_NE(observed, nullptr);
  // There is no fingerprint because the base had no translation on the layer.
  EXPECT_EQ(observed->fingerprint, std::nullopt);
  EXPECT_TRUE(std::move(edit).finish().has_value());
}

TEST_F(TypedEditTest, RemovingWhatIsNotThereRecordsNothingButObservesAndTouches) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  // Removing an absent component succeeds with no operation, yet it observes the absence and
  // touches the layer.
  ASSERT_TRUE(edit.remove<Translation>(layer_).has_value());
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_EQ(edit.observations().size(), 1u);
  EXPECT_TRUE(edit.touched().count(layer_));

  // Unknown entities fail for both remove and set, and they add no observations.
  EXPECT_EQ(text_of(edit.remove<Translation>(eid(99))), not_found(eid(99)));
  EXPECT_EQ(text_of(edit.set(eid(99), text("x"))), not_found(eid(99)));
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_EQ(edit.observations().size(), 1u);
}

TEST_F(TypedEditTest, RemovingAStoredComponentRecordsItsBefore) {
  const Snapshot base = with_translation(text("old"));
  Edit edit = base.edit();
  ASSERT_TRUE(edit.remove<Translation>(layer_).has_value());
  const auto ops = writes(edit);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(decoded<Translation>(*ops[0]->before), text("old"));
  // after is empty, and the working state no longer has the component.
  EXPECT_EQ(ops[0]->after, std::nullopt);
  EXPECT_EQ(read<Translation>(edit, layer_), std::nullopt);
  // The observation holds the base's record, not the working state's.
  const auto* observed = edit.observations().begin()->get<Observation::Component>();
  EXPECT_EQ(observed->fingerprint,
            base.state().component(layer_, Translation::kKey).value()->fingerprint());
}

TEST_F(TypedEditTest, AnEntityAddedInTheEditIsWrittenWithoutObservation) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  const EntityId added = edit.add_entity(page_, Position::Last{}).value();
  // Counted after add_entity, which has already observed the page's base children.
  const std::size_t before = edit.observations().size();
  // A write to an entity added in this edit has no base value to observe.
  ASSERT_TRUE(edit.set(added, Geometry::rectangle(0, 0, 5, 5)).has_value());
  EXPECT_EQ(edit.observations().size(), before);
  ASSERT_TRUE(edit.observe<Geometry>(added).has_value());
  // Observing an unknown id also succeeds and adds nothing.
  ASSERT_TRUE(edit.observe<Geometry>(eid(99)).has_value());
  EXPECT_EQ(edit.observations().size(), before);
}

TEST_F(TypedEditTest, ObservingTwiceKeepsOneObservation) {
  const Snapshot base = with_translation(text("seen"));
  Edit edit = base.edit();
  ASSERT_TRUE(edit.observe<Translation>(layer_).has_value());
  // A repeated observe adds nothing; observing records no operation and touches nothing.
  ASSERT_TRUE(edit.observe<Translation>(layer_).has_value());
  EXPECT_EQ(edit.observations().size(), 1u);
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_TRUE(edit.touched().empty());
}

TEST_F(TypedEditTest, EveryWriteIsStampedWithTheEditsOrigin) {
  const EntityId shape = eid(10);
  scene_.add(page_, shape);
  const Snapshot base = snapshot(scene_.state);

  Geometry generated = Geometry::rectangle(0, 0, 4, 4);
  generated.origin = made_by("dev.tovana.pipeline.detect");
  Edit user = base.edit();
  // A user edit replaces the value's generated origin with user in the stored record.
  ASSERT_TRUE(user.set(shape, generated).has_value());
  EXPECT_TRUE(read<Geometry>(user, shape)->origin.is_user());
  EXPECT_FALSE(generated.origin.is_user());  // the caller's value is left as it was

  // The detail model-7 and confidence 0.5 become part of the generation stamped on every write.
  const Generation stage = generation("dev.tovana.pipeline.detect", "model-7", 0.5F);
  Edit pipeline = base.edit_as(stage);
  const Region region{Origin::user(), RegionKind::builtin(RegionKind::kBubble), std::nullopt};
  ASSERT_TRUE(pipeline.set(shape, Geometry::rectangle(0, 0, 4, 4)).has_value());
  // The Region asks for a user origin, but the pipeline edit stamps it with stage.
  ASSERT_TRUE(pipeline.set(shape, region).has_value());
  EXPECT_EQ(read<Region>(pipeline, shape)->origin, Origin::generated(stage));
  EXPECT_TRUE(std::move(pipeline).finish().has_value());
}

TEST_F(TypedEditTest, AUserWriteOverAStagesComponentMakesItTheUsers) {
  const Snapshot base = with_translation(text("hi", made_by("dev.tovana.pipeline.translate")));
  Edit edit = base.edit();
  // The text is the same but the origin changes from generated to user, so one operation is
  // recorded.
  ASSERT_TRUE(edit.set(layer_, text("hi")).has_value());
  EXPECT_EQ(edit.operations().size(), 1u);
  EXPECT_TRUE(read<Translation>(edit, layer_)->text.origin.is_user());
}

TEST_F(TypedEditTest, PipelineOwnershipTable) {
  const std::string p = "dev.tovana.pipeline.translate", q = "dev.tovana.pipeline.other";
  struct Case {
    const char* name;
    std::optional<Origin> stored;
    std::string expected;
  };
  // For a pipeline edit of producer p writing over a stored translation, nothing stored or an
  // older detail of p is allowed; a user value or another producer's value is refused with the
  // message shown.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, kOk},
      {"user", Origin::user(), authorship(kUserOwned)},
      {"same producer, other detail", Origin::generated(generation(p, "older", 0.1F)), kOk},
      {"other producer", made_by(q),
       authorship("producer " + q + " owns this component, not " + p)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Copies the fixture state so that every case starts from the same base.
    scene.state = scene_.state;
    if (c.stored) {
      ASSERT_TRUE(
          scene.state
              .set_entity_component(layer_, key(Translation::kKey), rec(text("x", *c.stored)))
              .has_value());
    }
    const Snapshot base = snapshot(scene.state);
    Edit set = base.edit_as(generation(p));
    EXPECT_EQ(text_of(set.set(layer_, text("new"))), c.expected);
    EXPECT_EQ(set.operations().size(), c.expected == kOk ? 1u : 0u);
    EXPECT_EQ(set.observations().size(), 1u);  // kept after a refusal too
    if (c.expected != kOk) {
      // A refused write touches nothing.
      EXPECT_TRUE(set.touched().empty());
    }

    Edit remove = base.edit_as(generation(p));
    // Removal follows the same ownership rule as set.
    EXPECT_EQ(text_of(remove.remove<Translation>(layer_)), c.expected);
  }
}

TEST_F(TypedEditTest, ReplaceOverwritesAUserTranslationAndStampsTheEditsGeneration) {
  const Snapshot base = with_translation(text("mine"));
  const Generation stage = generation("dev.tovana.pipeline.translate", "model-2");
  Edit edit = base.edit_as(stage);
  // A plain set cannot overwrite the user's translation.
  EXPECT_EQ(text_of(edit.set(layer_, text("theirs"))), authorship(kUserOwned));
  EXPECT_TRUE(edit.operations().empty());

  ASSERT_TRUE(edit.observe<Translation>(layer_).has_value());
  // replace is allowed over the user's value, and the result carries the edit's generation rather
  // than the user origin.
  ASSERT_TRUE(edit.replace(layer_, text("theirs")).has_value());
  EXPECT_EQ(read<Translation>(edit, layer_), text("theirs", Origin::generated(stage)));
  EXPECT_EQ(edit.operations().size(), 1u);

  // The permission was for that one write: the user's work is protected again.
  Edit again = base.edit_as(stage);
  // replace needs no observe call first.
  ASSERT_TRUE(again.replace(layer_, text("theirs")).has_value());
  ASSERT_TRUE(again.set(layer_, text("mine")).has_value());  // now the stage's own
  Edit after = base.edit_as(stage);
  // replace on an unknown id fails as not found, and a plain set in a new edit is refused as
  // before.
  EXPECT_EQ(text_of(after.replace(eid(99), text("x"))), not_found(eid(99)));
  EXPECT_EQ(text_of(after.set(layer_, text("x"))), authorship(kUserOwned));

  const Patch patch = std::move(edit).finish().value();
  // Applying the finished patch to the base shows the replaced value with the stage's generation.
  const Snapshot next = base.preview(&patch).value();
  EXPECT_EQ(next.component<Translation>(layer_).value(), text("theirs", Origin::generated(stage)));
}

TEST_F(TypedEditTest, SetOverGeneratedKeepsTheValuesGeneration) {
  const std::string a = "dev.tovana.pipeline.translate", b = "dev.tovana.pipeline.letter";
  // Copied before with_translation changes scene_.state, so the empty base below has no
  // translation.
  const State clean = scene_.state;
  const Snapshot generated = with_translation(text("draft", made_by(a)));
  Edit edit = generated.edit_as(generation(b));
  // In an edit of producer b, a plain set over a's component is refused, even when the value names
  // a as its origin.
  EXPECT_EQ(text_of(edit.set(layer_, text("lettered", made_by(a)))),
            authorship("producer " + a + " owns this component, not " + b));
  // set_over_generated writes the value and keeps a's origin instead of stamping b.
  ASSERT_TRUE(edit.set_over_generated(layer_, text("lettered", made_by(a))).has_value());
  EXPECT_EQ(read<Translation>(edit, layer_), text("lettered", made_by(a)));
  // Lowered again: a plain write is refused once more.
  EXPECT_EQ(text_of(edit.set(layer_, text("again", made_by(a)))),
            authorship("producer " + a + " owns this component, not " + b));
  // A taken-over write must carry a generated origin, so a user origin is refused.
  EXPECT_EQ(text_of(edit.set_over_generated(layer_, text("user words"))),
            authorship("a taken-over component keeps its generation"));

  const Snapshot mine = with_translation(text("mine"));
  Edit over_user = mine.edit_as(generation(b));
  // set_over_generated cannot take over a user-owned component.
  EXPECT_EQ(text_of(over_user.set_over_generated(layer_, text("x", made_by(a)))),
            authorship(kUserOwned));

  const Snapshot empty = snapshot(clean);
  Edit fresh = empty.edit_as(generation(b));
  // With nothing stored, it writes the value and keeps a's origin.
  ASSERT_TRUE(fresh.set_over_generated(layer_, text("x", made_by(a))).has_value());
  EXPECT_EQ(read<Translation>(fresh, layer_), text("x", made_by(a)));
}

TEST_F(TypedEditTest, WrappersOnAUserEditAreRefusedBeforeAnyRead) {
  const Snapshot base = with_translation(text("mine"));
  Edit edit = base.edit();
  // Both wrappers belong to pipeline edits; a user edit is refused without observing or recording
  // anything.
  EXPECT_EQ(text_of(edit.replace(layer_, text("x"))),
            authorship("only a pipeline edit replaces what is there"));
  EXPECT_EQ(text_of(edit.set_over_generated(layer_, text("x", made_by("dev.tovana.a.b")))),
            authorship("only a pipeline edit takes over generated components"));
  EXPECT_TRUE(edit.observations().empty());
  EXPECT_TRUE(edit.operations().empty());
}

// The rules over unmanaged components are tested with the pipeline's own marks, in the
// pipeline's tests.

TEST_F(TypedEditTest, AStoredValueThatDoesNotDecodeBlocksTheWrite) {
  // Each case stores a Typography record that fails to decode, and the expected error is the
  // decoder's own message.
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{9, 0}, deserialize("Invalid revision `9` for type `Typography`")},
      // Revision 2 with every field absent up to a writing mode of discriminant 2.
      {{2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 2},
       deserialize("Invalid discriminant `2` for enum `WritingMode` revision `1`")},
      {{2, 1, 0, 2}, deserialize("Invalid option value 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Copies the state so that each case stores only its own record.
    State state = scene_.state;
    ASSERT_TRUE(state
                    .set_entity_component(layer_, key(Typography::kKey),
                                          ComponentRecord::create(2, c.payload).value())
                    .has_value());
    const Snapshot base = snapshot(state);
    Edit user = base.edit();
    // The write is refused with the decoding error and leaves nothing behind; a pipeline edit gets
    // the same error.
    EXPECT_EQ(text_of(user.set(layer_, Typography{})), c.expected);
    EXPECT_TRUE(user.operations().empty());
    EXPECT_TRUE(user.observations().empty());
    EXPECT_TRUE(user.touched().empty());
    Edit pipeline = base.edit_as(generation());
    EXPECT_EQ(text_of(pipeline.set(layer_, Typography{})), c.expected);
  }
}

TEST_F(TypedEditTest, AnOldRevisionIsReadAndWrittenBackAtTheCurrentOne) {
  // A paragraph layout of revision 1, as an older version stored it: no angle.
  ASSERT_TRUE(scene_.state
                  .set_entity_component(layer_, key(TextLayout::kKey),
                                        ComponentRecord::create(1, {1, 1, 0, 1, 1}).value())
                  .has_value());
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  // Writing a new layout over the old record succeeds.
  ASSERT_TRUE(
      edit.set(layer_, TextLayout{Origin::user(), TextLayoutKind::Paragraph, 90.0F}).has_value());
  const auto ops = writes(edit);
  ASSERT_EQ(ops.size(), 1u);
  // before keeps the stored bytes unchanged, while after is encoded afresh with a different
  // leading byte.
  EXPECT_EQ(ops[0]->before->payload, (std::vector<std::uint8_t>{1, 1, 0, 1, 1}));
  EXPECT_EQ(ops[0]->after->payload.front(), 2);
  EXPECT_TRUE(std::move(edit).finish().has_value());
}

TEST_F(TypedEditTest, InvalidValuesAndGenerationsFailAtEncoding) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  Geometry line;
  line.points = {{0, 0}, {1, 1}};
  // A geometry with these two points fails the polygon check when it is encoded.
  EXPECT_EQ(text_of(edit.set(content_, line)),
            invalid("geometry must contain finite polygon points"));

  // A detail of 4097 characters makes the generation fail when the write is encoded.
  Edit chatty = base.edit_as(generation("dev.tovana.pipeline.ocr", std::string(4097, 'x')));
  EXPECT_EQ(text_of(chatty.set(content_, Geometry::rectangle(0, 0, 1, 1))),
            invalid("generation metadata is invalid"));
  // Neither failure records an operation.
  EXPECT_TRUE(edit.operations().empty());
  EXPECT_TRUE(chatty.operations().empty());
}

TEST_F(TypedEditTest, ATouchedEntityThatBreaksASchemaRuleFailsTheFinish) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  // set accepts a translation on content_; the schema rule is checked only when the edit finishes.
  ASSERT_TRUE(edit.set(content_, text("not on a layer")).has_value());
  EXPECT_EQ(
      text_of(std::move(edit).finish()),
      invalid("entity " + content_.to_string() + " has a translation but is not a text layer"));
}

// ---- Project-level writes ----

TEST_F(TypedEditTest, ProjectWritesObserveOnceAndRecordEachChange) {
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  const Project first{lang("ja"), {lang("en")}};
  const Project second{lang("ja"), {lang("en"), lang("fr")}};
  ASSERT_TRUE(edit.set_project(first).has_value());
  ASSERT_TRUE(edit.set_project(first).has_value());
  // Equal consecutive writes collapse into one operation, and the differing second value records
  // another.
  ASSERT_TRUE(edit.set_project(second).has_value());
  const auto ops = writes(edit);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]->owner, ComponentOwner::project());
  EXPECT_EQ(ops[0]->before, std::nullopt);
  EXPECT_EQ(decoded<Project>(*ops[1]->before), first);
  // Project writes observe once and touch no entity.
  EXPECT_EQ(edit.observations().size(), 1u);
  EXPECT_TRUE(edit.touched().empty());

  // Project{} differs from second, so it records a third operation.
  EXPECT_TRUE(edit.set_project(Project{}).has_value());
  // Duplicate editions fail validation and record nothing.
  EXPECT_EQ(text_of(edit.set_project(Project{std::nullopt, {lang("en"), lang("en")}})),
            invalid("editions contain duplicates"));
  EXPECT_EQ(edit.operations().size(), 3u);

  const Patch patch = std::move(edit).finish().value();
  const Snapshot next = base.preview(&patch).value();
  EXPECT_EQ(next.project_component<Project>().value(), Project{});
}

TEST_F(TypedEditTest, PipelineEditsNeverWriteProjectComponents) {
  const Snapshot bare = snapshot(scene_.state);
  Edit first = bare.edit_as(generation());
  // With no project component stored, the refusal speaks of writing; with one stored, it speaks of
  // removing. The observation is kept in both cases.
  EXPECT_EQ(text_of(first.set_project(Project{})),
            authorship("pipeline cannot write unmanaged component dev.tovana.project"));
  EXPECT_TRUE(first.operations().empty());
  EXPECT_EQ(first.observations().size(), 1u);

  scene_.state.set_project_component(key(Project::kKey), rec(Project{}));
  const Snapshot with_project = snapshot(scene_.state);
  Edit over = with_project.edit_as(generation());
  EXPECT_EQ(text_of(over.set_project(Project{})),
            authorship("pipeline cannot remove unmanaged component dev.tovana.project"));
  EXPECT_EQ(over.observations().size(), 1u);
}

TEST_F(TypedEditTest, AProjectComponentOfAnUnknownRevisionIsNotOverwritten) {
  // A stored record this edit cannot decode blocks the write, and no observation is kept.
  scene_.state.set_project_component(key(Project::kKey),
                                     ComponentRecord::create(1, {2, 0}).value());
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  EXPECT_EQ(text_of(edit.set_project(Project{})),
            deserialize("Invalid revision `2` for type `Project`"));
  EXPECT_TRUE(edit.observations().empty());
}

TEST_F(TypedEditTest, AnUnchangedProjectWriteStillConflictsWhenTheComponentMoved) {
  scene_.state.set_project_component(key(Project::kKey), rec(Project{}));
  const Snapshot base = snapshot(scene_.state);
  Edit edit = base.edit();
  // Writing the stored value again records nothing, so the patch is empty.
  ASSERT_TRUE(edit.set_project(Project{}).has_value());
  const Patch patch = std::move(edit).finish().value();
  EXPECT_TRUE(patch.empty());

  State moved = scene_.state;
  // Another state changes the project component after the edit's base.
  moved.set_project_component(key(Project::kKey), rec(Project{lang("ko"), {}}));
  const Snapshot newer = snapshot(moved);
  // Rebasing still checks the empty patch's observation and reports the conflict.
  EXPECT_EQ(text_of(patch.rebase_on(newer)),
            "patch conflict: observed component dev.tovana.project changed");
}

}  // namespace
}  // namespace tovana::scene::typed_edit_test
