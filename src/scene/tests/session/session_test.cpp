// The scene session over a real project folder: create and open, commits and their refusals,
// empty commits, history and undo, commits that would leave a project that does not open, and
// opening past a slot whose checkpoint does not decode.

#include "scene/session.hpp"
#include "scene/tests/history/history_fixtures.hpp"

#include "bench/scene/project_fixture.hpp"

#include "runtime/runtime.hpp"
#include "storage/format.hpp"
#include "storage/tests/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;
using storage::Revision;

Patch patch_of(const Snapshot& base, std::vector<Operation> operations,
               storage::NewBlobs blobs = {}) {
  auto result = apply_operations(base.state(), operations);
  EXPECT_TRUE(result.has_value()) << text_of(result);
  return Patch::create(base.shared_state(), *std::move(result), {}, std::move(operations),
                       std::move(blobs))
      .value();
}

Operation insert_page(const EntityId& page, std::uint32_t index) {
  return Operation::InsertPage{page, index, stored(page_components())};
}

Operation set_label(const Snapshot& s, const EntityId& page, std::string label) {
  return set_entity(s.state(), page, Page::kKey, rec(Page{std::move(label), 800, 1200}));
}

std::string label_of(const Snapshot& s, const EntityId& page) {
  return s.page(page).value().page().value().label;
}

// The slot file of a committed snapshot as a save made it before commits wrote the checkpoint
// straight into the file: the checkpoint encoded from nothing, then the whole file encoded
// around it.
std::vector<std::uint8_t> old_slot_file(const Snapshot& snapshot) {
  State cold = snapshot.state();
  for (const EntityId& page : cold.page_order())
    EXPECT_TRUE(cold.page_mut(page).has_value());
  const storage::State& persisted = snapshot.persisted();
  const storage::StoredState stored(
      persisted.document, persisted.revision,
      std::vector<storage::BlobId>(persisted.blobs.ids().begin(), persisted.blobs.ids().end()),
      storage::Bytes(encode_scene(cold)));
  return storage::format::encode(stored).value();
}

class SessionTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_ / "project"; }

  Session create() {
    auto session = rt_.block_on(Session::create(folder()));
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return *std::move(session);
  }
  Result<Session> open() { return rt_.block_on(Session::open(folder())); }
  Result<Commit> commit(Session& session, Patch patch) {
    return rt_.block_on(session.commit(std::move(patch)));
  }
  Result<Commit> undo(Session& session, std::vector<Revision> revisions) {
    return rt_.block_on(session.undo_many(std::move(revisions)));
  }
  // Commits `operations` on the current snapshot; a failure fails the test.
  Revision commit_ok(Session& session, std::vector<Operation> operations) {
    auto done = commit(session, patch_of(session.snapshot(), std::move(operations)));
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return done ? done->revision : Revision();
  }
  // Both slot files as they are on disk (empty for one not written yet).
  std::vector<std::vector<std::uint8_t>> slot_files() const {
    return {storage::testing::read_file(folder() / "state-a.tvn"),
            storage::testing::read_file(folder() / "state-b.tvn")};
  }

  // The slot file a commit of `revision` wrote: revision 0 is in slot A, and they alternate.
  std::vector<std::uint8_t> written_slot(Revision revision) const {
    return slot_files()[revision.value() % 2];
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
};

TEST_F(SessionTest, CreateStartsAtRevisionZeroAndCommitsCountUpAcrossReopening) {
  {
    Session session = create();
    const Snapshot first = session.snapshot();
    EXPECT_EQ(first.revision(), Revision(0));
    EXPECT_TRUE(first.state().page_order().empty());
    EXPECT_TRUE(session.history().empty());

    auto done = commit(session, patch_of(first, {insert_page(P, 0)}));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->revision, Revision(1));
    EXPECT_EQ(done->snapshot.revision(), Revision(1));
    EXPECT_EQ(done->change.base_revision, Revision(0));
    EXPECT_EQ(done->change.revision, Revision(1));
    EXPECT_EQ(session.snapshot().shared_state(), done->snapshot.shared_state());
    // The snapshot taken before the commit still reads revision 0.
    EXPECT_TRUE(first.state().page_order().empty());
    EXPECT_EQ(session.history().count(Revision(1)), 1u);
  }
  auto again = rt_.block_on(Session::create(folder()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid storage data: project already contains a state");

  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->snapshot().revision(), Revision(1));
  EXPECT_EQ(reopened->snapshot().state().page_order(), std::vector<EntityId>{P});
  EXPECT_TRUE(reopened->history().empty());
  EXPECT_EQ(commit_ok(*reopened, {insert_page(Q, 1)}), Revision(2));
}

TEST_F(SessionTest, APatchOnAnOlderRevisionCommitsOnlyAfterRebasing) {
  Session session = create();
  for (std::uint32_t n = 0; n < 4; ++n)
    commit_ok(session, {insert_page(eid(100 + n), 0)});
  const Snapshot at_four = session.snapshot();
  ASSERT_EQ(at_four.revision(), Revision(4));
  Patch late = patch_of(at_four, {insert_page(P, 0)});
  Patch sibling = patch_of(at_four, {insert_page(Q, 0)});
  EXPECT_EQ(commit_ok(session, {insert_page(eid(200), 0)}), Revision(5));

  const std::vector<std::vector<std::uint8_t>> before = slot_files();
  auto stale = commit(session, late);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "state generation conflict: expected newer than 5, got 4");
  auto second = commit(session, sibling);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "state generation conflict: expected newer than 5, got 4");
  EXPECT_EQ(slot_files(), before);
  EXPECT_EQ(session.snapshot().revision(), Revision(5));

  // A preview of the current revision is another State object of it, not the current snapshot.
  const Snapshot preview = session.snapshot().preview(&sibling).value();
  Patch on_preview = patch_of(preview, {insert_page(P, 0)});
  auto impostor = commit(session, on_preview);
  ASSERT_FALSE(impostor.has_value());
  EXPECT_EQ(impostor.error().message(), "state generation conflict: expected newer than 5, got 5");

  auto rebased = late.rebase_on(session.snapshot());
  ASSERT_TRUE(rebased.has_value()) << rebased.error().message();
  auto done = commit(session, *std::move(rebased));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->revision, Revision(6));
  EXPECT_EQ(done->change.base_revision, Revision(5));
  EXPECT_EQ(done->snapshot.state().page_order().front(), P);
}

TEST_F(SessionTest, APatchOfAnotherProjectIsRefused) {
  Session session = create();
  const State elsewhere = State::empty(ProjectId(storage::DocumentId::create()));
  Patch foreign = Patch::create(shared(elsewhere), elsewhere, {}, {}, {}).value();
  auto refused = commit(session, foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), invalid("patch belongs to another project"));
}

TEST_F(SessionTest, AnEmptyPatchWritesNothing) {
  Session session = create();
  commit_ok(session, {insert_page(P, 0)});
  const Snapshot current = session.snapshot();
  const std::vector<std::vector<std::uint8_t>> before = slot_files();

  auto done = commit(session, patch_of(current, {}));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->revision, Revision(1));
  EXPECT_EQ(done->change, Change::from_operations(Revision(1), Revision(1), {}));
  EXPECT_EQ(done->snapshot.shared_state(), current.shared_state());
  EXPECT_EQ(session.snapshot().shared_state(), current.shared_state());
  EXPECT_EQ(session.history().size(), 1u);
  EXPECT_EQ(slot_files(), before);
}

TEST_F(SessionTest, NewBlobsAreSavedAndReadThroughTheNextSnapshot) {
  Session session = create();
  commit_ok(session, {insert_page(P, 0)});
  const std::vector<std::uint8_t> image{0x89, 'P', 'N', 'G', 7};
  const storage::BlobId id = storage::BlobId::for_bytes(image);
  Assets assets;
  assets.assets.emplace(AssetRole::create(AssetRole::kSource).value(),
                        Asset{Origin::user(), id, "image/png", {}});
  const Snapshot base = session.snapshot();
  auto done =
      commit(session, patch_of(base, {set_entity(base.state(), P, Assets::kKey, rec(assets))},
                               {{id, storage::Bytes::copy_of(image)}}));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(std::filesystem::exists(done->snapshot.blobs().store().path(id)));
  auto bytes = rt_.block_on(done->snapshot.read_blob(id));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), image.begin(), image.end()));
  // The blob list goes into the slot file the commit wrote straight, before the scene.
  EXPECT_EQ(written_slot(done->revision), old_slot_file(done->snapshot));
}

// The checkpoint a commit saves is the scene of its State byte for byte, whether the commit
// encodes many pages anew (after opening, or adding many at once) or copies nearly all of them
// from the previous revision's kept records.
TEST_F(SessionTest, EveryCommitSavesTheCheckpointOfItsState) {
  auto saved_matches = [](const Commit& done) {
    // A copy whose pages are all private keeps nothing: its checkpoint is encoded from nothing.
    State cold = done.snapshot.state();
    for (const EntityId& page : cold.page_order())
      EXPECT_TRUE(cold.page_mut(page).has_value());
    const std::vector<std::uint8_t> expected = encode_checkpoint(cold).value();
    const storage::Bytes& scene = done.snapshot.persisted().scene;
    EXPECT_TRUE(std::equal(scene.begin(), scene.end(), expected.begin(), expected.end()));
  };
  std::vector<Operation> pages;
  for (std::uint32_t n = 0; n < 12; ++n)
    pages.push_back(insert_page(eid(200 + n), n));
  {
    Session session = create();
    auto many = commit(session, patch_of(session.snapshot(), std::move(pages)));
    ASSERT_TRUE(many.has_value()) << many.error().message();
    saved_matches(*many);
    auto one = commit(
        session, patch_of(session.snapshot(), {set_label(session.snapshot(), eid(205), "five")}));
    ASSERT_TRUE(one.has_value()) << one.error().message();
    saved_matches(*one);
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(label_of(reopened->snapshot(), eid(205)), "five");
  for (const char* label : {"six", "seven"}) {
    auto done = commit(*reopened, patch_of(reopened->snapshot(),
                                           {set_label(reopened->snapshot(), eid(206), label)}));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    saved_matches(*done);
  }
}

// The project of the commit benchmark, 300 pages of 60 entities: the slot files of commits that
// copy all but one page from the kept records are those of the old path byte for byte, and open
// again as the committed State.
TEST_F(SessionTest, CommitsOfTheBenchmarkProjectWriteTheOldSlotFiles) {
  const storage::DocumentId document = storage::DocumentId::create();
  bench::Project built = bench::build_project(document);
  {
    auto created = rt_.block_on(storage::Session::create(
        folder(), document, storage::Bytes(encode_scene(built.state))));
    ASSERT_TRUE(created.has_value()) << created.error().message();
  }
  // The State alone: a snapshot's blob scope would keep the project locked.
  std::optional<State> last;
  {
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    Session& session = *opened;
    // Revision 1 encodes every page anew, the two after it one page each.
    const std::size_t edited[] = {0, 17, 17 + 59 * 150};
    for (std::size_t i = 0; i < std::size(edited); ++i) {
      const Snapshot base = session.snapshot();
      const EntityId& entity = built.entities[edited[i]];
      const ComponentRecord wider = rec(Geometry::rectangle(10, 20, 300.0 + i, 400));
      auto done = commit(
          session, patch_of(base, {set_entity(base.state(), entity, Geometry::kKey, wider)}));
      ASSERT_TRUE(done.has_value()) << done.error().message();
      EXPECT_EQ(written_slot(done->revision), old_slot_file(done->snapshot)) << "commit " << i;
    }
    last = session.snapshot().state();
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->snapshot().revision(), Revision(3));
  EXPECT_EQ(reopened->snapshot().state().content_difference(*last), std::nullopt);
}

// Revision 1 adds page P labelled "1"; revisions 2 and 3 relabel it "two" and "three".
class UndoTest : public SessionTest {
 protected:
  UndoTest() : held_(create()), session_(*held_) {
    commit_ok(session_, {insert_page(P, 0)});
    commit_ok(session_, {set_label(session_.snapshot(), P, "two")});
    commit_ok(session_, {set_label(session_.snapshot(), P, "three")});
  }

  std::string label() const { return label_of(session_.snapshot(), P); }

  std::optional<Session> held_;
  Session& session_;
};

TEST_F(UndoTest, UndoingSeveralRevisionsIsOneNewRevisionAndCanItselfBeUndone) {
  auto undone = undo(session_, {Revision(2), Revision(3)});
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_EQ(undone->revision, Revision(4));
  EXPECT_EQ(label(), "1");
  std::vector<Revision> entries;
  for (const auto& [revision, entry] : session_.history())
    entries.push_back(revision);
  EXPECT_EQ(entries, (std::vector<Revision>{Revision(1), Revision(2), Revision(3), Revision(4)}));
  EXPECT_EQ(session_.history().at(Revision(4)).label, "Undo 2 revisions");

  auto redone = undo(session_, {Revision(4)});
  ASSERT_TRUE(redone.has_value()) << redone.error().message();
  EXPECT_EQ(redone->revision, Revision(5));
  EXPECT_EQ(label(), "three");
  EXPECT_EQ(session_.history().at(Revision(5)).label, "Undo revision 4");
}

TEST_F(UndoTest, RepeatedRevisionsCountOnce) {
  auto undone = undo(session_, {Revision(3), Revision(3)});
  ASSERT_TRUE(undone.has_value()) << undone.error().message();
  EXPECT_EQ(undone->revision, Revision(4));
  EXPECT_EQ(label(), "two");
  EXPECT_EQ(session_.history().at(Revision(4)).label, "Undo revision 3");
}

TEST_F(UndoTest, RefusalsCreateNoRevision) {
  const std::vector<std::vector<std::uint8_t>> before = slot_files();
  struct Case {
    std::vector<Revision> revisions;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, invalid("undo requires at least one revision")},
      {{Revision(2), Revision(7), Revision(9)},
       invalid("revision 9 is not undoable in this session")},
      {{Revision(0)}, invalid("revision 0 is not undoable in this session")},
      // Revision 3 changed the label after revision 2 did.
      {{Revision(2)}, "patch conflict: component dev.tovana.page changed"},
  };
  for (const Case& c : cases) {
    auto refused = undo(session_, c.revisions);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.expected);
  }
  EXPECT_EQ(session_.snapshot().revision(), Revision(3));
  EXPECT_EQ(session_.history().size(), 3u);
  EXPECT_EQ(slot_files(), before);
}

TEST_F(UndoTest, AfterReopeningEarlierRevisionsAreNotUndoable) {
  held_.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->snapshot().revision(), Revision(3));
  auto refused = undo(*reopened, {Revision(1)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), invalid("revision 1 is not undoable in this session"));
}

TEST_F(SessionTest, ACommitThatWouldNotOpenAgainIsNeverSaved) {
  {
    Session session = create();
    commit_ok(session, {insert_page(Q, 0), insert_page(P, 1)});
    commit_ok(session, {Operation::InsertRelation{LINK, relation(kLink, Q, P), {}}});
    const std::vector<std::vector<std::uint8_t>> before = slot_files();

    // Undoing revision 1 alone removes both pages and leaves the relation of revision 2 without
    // its ends.
    auto undone = undo(session, {Revision(1)});
    ASSERT_FALSE(undone.has_value());
    EXPECT_EQ(undone.error().message(), invalid("relation endpoint is missing"));
    // A patch of its own that drops an entity's origin.
    const Snapshot current = session.snapshot();
    auto unmarked = commit(
        session,
        patch_of(current, {set_entity(current.state(), P, EntityOrigin::kKey, std::nullopt)}));
    ASSERT_FALSE(unmarked.has_value());
    EXPECT_EQ(unmarked.error().message(), invalid("entity origin is missing"));

    EXPECT_EQ(session.snapshot().revision(), Revision(2));
    EXPECT_EQ(session.history().size(), 2u);
    EXPECT_EQ(slot_files(), before);
  }
  auto reopened = open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->snapshot().revision(), Revision(2));
  EXPECT_EQ(reopened->snapshot().relation(LINK).value().value().target, P);
}

// A slot file that storage reads without fault but whose checkpoint is not one: the header and
// hash are intact, so only the scene's decoding can refuse it.
void plant_undecodable_slot(const std::filesystem::path& folder, storage::Slot slot,
                            const storage::DocumentId& document, Revision revision,
                            std::string_view scene = "not a checkpoint") {
  storage::StoredState planted(document, revision, {},
                               storage::Bytes(storage::testing::bytes_of(scene)));
  auto saved = storage::format::save(folder, slot, planted);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
}

TEST_F(SessionTest, OpeningPassesOverANewestSlotThatDoesNotDecode) {
  std::optional<storage::DocumentId> document;
  {
    Session session = create();
    document = session.snapshot().document_id();
    commit_ok(session, {insert_page(P, 0)});  // revision 1, slot B
    commit_ok(session, {insert_page(Q, 1)});  // revision 2, slot A
  }
  plant_undecodable_slot(folder(), storage::Slot::kA, *document, Revision(3));
  {
    auto reopened = open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(reopened->snapshot().revision(), Revision(1));
    EXPECT_EQ(reopened->snapshot().state().page_order(), std::vector<EntityId>{P});
    // The next save goes over the slot that did not decode, never over the one that opened.
    EXPECT_EQ(commit_ok(*reopened, {insert_page(Q, 1)}), Revision(2));
  }
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->snapshot().revision(), Revision(2));
  EXPECT_EQ(again->snapshot().state().page_order(), (std::vector<EntityId>{P, Q}));
}

TEST_F(SessionTest, WhenNoSlotDecodesOpeningFailsWithTheNewestSlotsError) {
  std::optional<storage::DocumentId> document;
  {
    Session session = create();
    document = session.snapshot().document_id();
  }
  plant_undecodable_slot(folder(), storage::Slot::kA, *document, Revision(3));
  auto single = open();
  ASSERT_FALSE(single.has_value());
  const std::string decoding_error = single.error().message();

  // An older slot that does not decode either, with an error of its own, changes nothing.
  plant_undecodable_slot(folder(), storage::Slot::kB, *document, Revision(2), "garbage");
  auto both = open();
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), decoding_error);
}

}  // namespace
}  // namespace tovana::scene
