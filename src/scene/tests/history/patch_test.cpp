// Patches: the identity and its id, labels, and rebasing onto other States of the same document.

#include "history_fixtures.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

// A fixed document id, so the bytes appear verbatim in the identity.
const base::Uuid kDocument{{0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb,
                            0xdc, 0xdd, 0xde, 0xdf}};

// Takes the State by value, so the caller's State keeps its revision.
State on_revision(State state, std::uint64_t revision) {
  state.set_revision(storage::Revision(revision));
  return state;
}

// Builds the resulting State by applying the operations to the base, then creates the patch from
// base, result, reads, operations, blobs and label. Each failure is reported through an EXPECT.
Patch patch_of(std::shared_ptr<const State> base, std::vector<Observation> observations,
               std::vector<Operation> operations, storage::NewBlobs blobs = {},
               std::optional<std::string> label = std::nullopt) {
  auto result = apply_operations(*base, operations);
  EXPECT_TRUE(result.has_value()) << text_of(result);
  auto patch = Patch::create(std::move(base), *std::move(result), std::move(observations),
                             std::move(operations), std::move(blobs), std::move(label));
  EXPECT_TRUE(patch.has_value());
  return *std::move(patch);
}

// Per the expected hex, the identity is 1 + 17 + 2 + 1 + 1 + 1 + 1 = 24 bytes. The four trailing
// zero bytes stand for no observations, no operations, no blobs and no label.
TEST(PatchIdentity, AnEmptyPatchIsTwentyFourBytes) {
  const auto base =
      shared(on_revision(State::empty(ProjectId(storage::DocumentId::from_uuid(kDocument))), 3));
  const Patch patch = patch_of(base, {}, {});
  const std::vector<std::uint8_t> identity = patch.identity_bytes();
  EXPECT_EQ(identity.size(), 24u);
  EXPECT_EQ(hex_of(identity),
            "01"
            "01d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
            "0103"
            "00"
            "00"
            "00"
            "00");
  // The id is derived from the identity bytes alone.
  EXPECT_EQ(patch.id(), storage::PatchId::for_bytes(identity));
  EXPECT_EQ(patch.document(), storage::DocumentId::from_uuid(kDocument));
  EXPECT_EQ(patch.base_revision(), storage::Revision(3));
  EXPECT_TRUE(patch.empty());
  // is_based_on takes the base object's address, and this is the very object the patch was made
  // from.
  EXPECT_TRUE(patch.is_based_on(base.get()));
}

TEST(PatchIdentity, CoversObservationsOperationsBlobIdsAndLabel) {
  const auto base =
      shared(on_revision(State::empty(ProjectId(storage::DocumentId::from_uuid(kDocument))), 3));
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const storage::BlobId blob_id = storage::BlobId::for_bytes(bytes);
  // One of each part is used, so every segment of the identity is present.
  const Patch patch = patch_of(base, {Observation::PageOrder{7}}, {},
                               {{blob_id, storage::Bytes(bytes)}}, "Undo revision 2");
  const std::string hex = hex_of(patch.identity_bytes());
  // After the 20 bytes of revision, document and base revision: one observation (revision,
  // kind 0, version 7), no operations, one blob id, then the label.
  EXPECT_EQ(hex.substr(40),
            "01"
            "010007"
            "00"
            "01"
            "01" +
                hex_of(blob_id.bytes()) +
                "01"
                "0f" +
                hex_of(std::span(reinterpret_cast<const std::uint8_t*>("Undo revision 2"), 15)));

  // Each part changes the id; the resulting State does not.
  const Patch unlabelled =
      patch_of(base, {Observation::PageOrder{7}}, {}, {{blob_id, storage::Bytes(bytes)}});
  // with_label returns another patch. The original keeps its label and id.
  const Patch other_label = patch.with_label("Undo revision 3");
  const Patch other_read = patch_of(base, {Observation::PageOrder{8}}, {},
                                    {{blob_id, storage::Bytes(bytes)}}, "Undo revision 2");
  const Patch no_blob = patch_of(base, {Observation::PageOrder{7}}, {}, {}, "Undo revision 2");
  EXPECT_NE(patch.id(), unlabelled.id());
  EXPECT_NE(patch.id(), other_label.id());
  EXPECT_NE(patch.id(), other_read.id());
  EXPECT_NE(patch.id(), no_blob.id());
  // Without a label, the identity ends in a zero byte.
  EXPECT_EQ(unlabelled.identity_bytes().back(), 0);

  // Relabelling with the same text, or giving the unlabelled patch that text, yields the same
  // identity, so the id is the same.
  EXPECT_EQ(patch.with_label("Undo revision 2").id(), patch.id());
  EXPECT_EQ(unlabelled.with_label("Undo revision 2").id(), patch.id());
  EXPECT_EQ(other_label.label(), std::optional<std::string_view>("Undo revision 3"));
  EXPECT_EQ(patch.label(), std::optional<std::string_view>("Undo revision 2"));
  EXPECT_EQ(unlabelled.label(), std::nullopt);
}

// Two separate copies of one State, used as bases for identical content.
TEST(PatchIdentity, TheSameContentOnAnotherBaseObjectHasTheSameId) {
  const State scene = history_scene();
  const std::vector<Operation> ops = {Operation::MovePage{P, 0, 2}};
  const Patch a =
      patch_of(shared(scene), {Observation::PageOrder{scene.page_order_version()}}, ops);
  const Patch b =
      patch_of(shared(scene), {Observation::PageOrder{scene.page_order_version()}}, ops);
  EXPECT_EQ(a.id(), b.id());
  // The ids are equal while the base pointers differ: the id depends on content, not on which
  // object is the base.
  EXPECT_NE(a.base(), b.base());
}

TEST(Rebase, OntoItsOwnBaseReturnsTheSamePatch) {
  const auto base = shared(on_revision(history_scene(), 4));
  const Patch patch = patch_of(base, {Observation::Page{P, base->page(P).value()->version()}},
                               {set_entity(*base, Y, kMark, visibility())});
  // Rebasing onto its own base object hands back the same patch, with the same id and shared
  // result State, without reapplying.
  auto rebased = patch.rebase_on(base);
  ASSERT_TRUE(rebased.has_value()) << text_of(rebased);
  EXPECT_EQ(rebased->id(), patch.id());
  EXPECT_EQ(rebased->shared_state(), patch.shared_state());
  EXPECT_EQ(rebased->base(), base);
}

TEST(Rebase, OntoAnotherStateRechecksAndReapplies) {
  State scene = on_revision(history_scene(), 4);
  const auto base = shared(scene);
  const std::vector<std::uint8_t> image{9, 9, 9};
  const storage::BlobId image_id = storage::BlobId::for_bytes(image);
  const Patch patch =
      patch_of(base, {Observation::Page{P, base->page(P).value()->version()}},
               {set_entity(*base, Y, kMark, visibility())}, {{image_id, storage::Bytes(image)}},
               "Pipeline detection for page 1");

  // An equal State in another object, at the same revision: re-checked, and the same id.
  const auto twin = shared(scene);
  // The twin is equal content at the same revision. Its reads are re-checked, and the id stays the
  // same because nothing in the identity changed.
  auto same = patch.rebase_on(twin);
  ASSERT_TRUE(same.has_value()) << text_of(same);
  EXPECT_EQ(same->id(), patch.id());
  EXPECT_EQ(same->base(), twin);

  // A newer State that changed another page: the page read still holds.
  State newer = scene;
  ASSERT_TRUE(newer.set_entity_component(Q1, key(kMark), geometry()).has_value());
  newer.set_revision(storage::Revision(5));
  const auto target = shared(newer);
  auto rebased = patch.rebase_on(target);
  ASSERT_TRUE(rebased.has_value()) << text_of(rebased);
  EXPECT_TRUE(rebased->is_based_on(target.get()));
  EXPECT_EQ(rebased->base_revision(), storage::Revision(5));
  // The base revision is part of the identity, so moving from revision 4 to 5 changes the id while
  // the label carries over.
  EXPECT_NE(rebased->id(), patch.id());
  EXPECT_EQ(rebased->label(), patch.label());
  // Same data pointer: the rebased patch shares the blob bytes instead of copying them.
  EXPECT_EQ(rebased->blobs().front().second.data(), patch.blobs().front().second.data());
  // The result holds both the target's change on Q1 and the patch's own change on Y.
  EXPECT_NE(rebased->state().component(Q1, kMark).value(), nullptr);
  EXPECT_NE(rebased->state().component(Y, kMark).value(), nullptr);
  // The original is untouched, and rebasing back onto its own base gives it again.
  EXPECT_EQ(patch.state().component(Q1, kMark).value(), nullptr);
  // Rebasing back onto revision 4 restores the original identity bytes, so the id is the same.
  auto back = rebased->rebase_on(base);
  ASSERT_TRUE(back.has_value()) << text_of(back);
  EXPECT_EQ(back->id(), patch.id());
}

struct RebaseCase {
  const char* name;
  std::vector<Observation> observations;
  std::vector<Operation> operations;
  // Changes the target State.
  std::function<void(State&)> change;
  std::string expected;
};

TEST(Rebase, FailedReadsAndOperationsAreConflicts) {
  const State scene = history_scene();
  const auto conflict = [](const std::string& detail) { return "patch conflict: " + detail; };
  const std::uint64_t p_version = scene.page(P).value()->version();
  const std::vector<EntityId> a_children = scene.child_ids(A).value();
  // X's mark in the scene is geometry, so this read holds until X's mark changes or goes.
  const auto mark_of_x =
      Observation::Component{ComponentOwner::for_entity(X), key(kMark), geometry().fingerprint()};
  const auto no_mark_on_y =
      Observation::Component{ComponentOwner::for_entity(Y), key(kMark), std::nullopt};
  const auto set_y = set_entity(scene, Y, kMark, visibility());
  // Z is a childless child of A, so removing it is allowed. It changes A's children, P's version,
  // and leaves Z absent.
  const auto remove_z = [](State& s) { ASSERT_TRUE(s.remove_leaf(Z).has_value()); };

  // A read of a page fails on any change inside that page, even when the operations would still
  // apply. An owner that is gone gives not_found rather than a conflict. The last two cases share
  // one operation and one change: the read of Q holds, so the RemoveLeaf fails on Z now being at
  // index 0, while the read of P fails first.
  const std::vector<RebaseCase> cases = {
      {"page order",
       {Observation::PageOrder{scene.page_order_version()}},
       {},
       [](State& s) { ASSERT_TRUE(s.move_page(Q, 0).has_value()); },
       conflict("observed project page order changed")},
      // The operation would still apply; the page's version decides.
      {"page changed elsewhere inside",
       {Observation::Page{P, p_version}},
       {set_y},
       [](State& s) { ASSERT_TRUE(s.set_entity_component(G, key(kMark), geometry())); },
       conflict("observed page " + P.to_string() + " changed")},
      {"page that was missing now exists",
       {Observation::Page{NEW_PAGE, std::nullopt}},
       {},
       [](State& s) { ASSERT_TRUE(s.insert_page(NEW_PAGE, 0, page_components()).has_value()); },
       conflict("observed page " + NEW_PAGE.to_string() + " changed")},
      {"page that existed is gone",
       {Observation::Page{EMPTY, scene.page(EMPTY).value()->version()}},
       {},
       [](State& s) { ASSERT_TRUE(s.remove_page(EMPTY).has_value()); },
       conflict("observed page " + EMPTY.to_string() + " changed")},
      {"children changed",
       {Observation::Children{A, a_children}},
       {},
       remove_z,
       conflict("children of entity " + A.to_string() + " changed")},
      {"entity of the children is gone",
       {Observation::Children{Z, {}}},
       {},
       remove_z,
       conflict("children of entity " + Z.to_string() + " changed")},
      {"component changed",
       {mark_of_x},
       {},
       [](State& s) { ASSERT_TRUE(s.set_entity_component(X, key(kMark), visibility())); },
       conflict("observed component dev.example.mark changed")},
      {"component removed",
       {mark_of_x},
       {},
       [](State& s) { ASSERT_TRUE(s.remove_entity_component(X, kMark)); },
       conflict("observed component dev.example.mark changed")},
      {"missing component now exists",
       {no_mark_on_y},
       {},
       [](State& s) { ASSERT_TRUE(s.set_entity_component(Y, key(kMark), geometry())); },
       conflict("observed component dev.example.mark changed")},
      {"owner of the component is gone",
       {Observation::Component{ComponentOwner::for_entity(Z), key(kMark), std::nullopt}},
       {},
       remove_z,
       not_found(Z)},
      {"project component appeared",
       {Observation::Component{ComponentOwner::project(), key(kMark), std::nullopt}},
       {},
       [](State& s) { s.set_project_component(key(kMark), geometry()); },
       conflict("observed component dev.example.mark changed")},
      {"relation component changed",
       {Observation::Component{ComponentOwner::for_relation(LINK), key(kMark),
                               visibility().fingerprint()}},
       {},
       [](State& s) { ASSERT_TRUE(s.remove_relation_component(LINK, kMark)); },
       conflict("observed component dev.example.mark changed")},
      // Reads checked first: the operation's own failure is reached only when they hold.
      {"operation expectation",
       {Observation::Page{Q, scene.page(Q).value()->version()}},
       {Operation::RemoveLeaf{P, Z, A, 2, components_of(scene, Z)}},
       [](State& s) { ASSERT_TRUE(s.move_entity(Z, A, 0).has_value()); },
       conflict("entity position changed")},
      {"read before operation",
       {Observation::Page{P, p_version}},
       {Operation::RemoveLeaf{P, Z, A, 2, components_of(scene, Z)}},
       [](State& s) { ASSERT_TRUE(s.move_entity(Z, A, 0).has_value()); },
       conflict("observed page " + P.to_string() + " changed")},
  };

  for (const RebaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = shared(scene);
    const Patch patch = patch_of(base, c.observations, c.operations);
    const storage::PatchId id = patch.id();
    // Each case changes its own copy of the scene, so the cases do not affect one another.
    State changed = scene;
    c.change(changed);
    changed.set_revision(storage::Revision(1));
    const auto target = shared(changed);
    const std::vector<std::uint8_t> target_bytes = bytes_of(*target);

    // rebase_on and validate_on must report the same failure for the same target.
    EXPECT_EQ(text_of(patch.rebase_on(target)), c.expected);
    EXPECT_EQ(text_of(patch.validate_on(target)), c.expected);
    // Nothing holds on the unchanged State, and a failure changes nothing.
    EXPECT_EQ(text_of(patch.validate_on(shared(scene))), kOk);
    EXPECT_EQ(patch.id(), id);
    EXPECT_TRUE(patch.is_based_on(base.get()));
    // Neither call alters the target State.
    EXPECT_EQ(bytes_of(*target), target_bytes);
  }
}

TEST(Rebase, AnotherDocumentFailsBeforeAnyRead) {
  const State scene = history_scene();
  // A page order version of 12345 cannot match the scene, so any reached read would fail.
  const Patch patch = patch_of(shared(scene), {Observation::PageOrder{12345}}, {});
  const auto elsewhere = shared(State::empty(ProjectId(storage::DocumentId::from_uuid(kDocument))));
  // The target belongs to another document, and that check comes first, so the bad read never
  // shows up here.
  EXPECT_EQ(text_of(patch.rebase_on(elsewhere)),
            "invalid project: patch belongs to another project");
  EXPECT_EQ(text_of(patch.validate_on(elsewhere)),
            "invalid project: patch belongs to another project");
  // On the scene's own document, the same patch does fail on its read, showing the document check
  // was what stopped it above.
  EXPECT_EQ(text_of(patch.validate_on(shared(scene))),
            "patch conflict: observed project page order changed");
}

}  // namespace
}  // namespace tovana::scene
