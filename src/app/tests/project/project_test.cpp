// The open project over a real project folder: its starting state, commits, the rules that turn
// commits into undo steps, and undo and redo over those steps.

#include "app/project/project.hpp"
#include "app/project/current_project.hpp"

#include "runtime/runtime.hpp"
#include "scene/edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

using storage::Revision;
using Steps = std::vector<UndoStep>;

class ProjectTest : public ::testing::Test {
 protected:
  // The project lives in an optional, so a test can reset it to release the folder and then reopen
  // the folder with Session::open.
  ProjectTest() {
    auto session = rt_.block_on(scene::Session::create(folder()));
    EXPECT_TRUE(session.has_value()) << session.error().message();
    project_.emplace(*std::move(session), "Vol 1");
  }

  // The project folder inside the temporary directory. break_next_save looks for the slot files
  // here.
  std::filesystem::path folder() const { return dir_ / "project"; }
  Project& project() { return *project_; }

  // A patch that adds a page labelled `label` at the end.
  scene::Patch add_page_patch(const std::string& label) {
    // The edit starts from the current snapshot, so the patch belongs to that revision.
    // APatchOnAnOlderRevisionIsRefusedAndChangesNothing shows that the patch is refused once
    // another commit lands first.
    scene::Edit edit = project().snapshot().edit();
    EXPECT_TRUE(edit.add_page(scene::Page{label, 800, 1200}, scene::Position::Last{}).has_value());
    auto patch = std::move(edit).finish();
    EXPECT_TRUE(patch.has_value()) << patch.error().message();
    return *std::move(patch);
  }
  // commit alone records no undo step. Tests decide whether a commit becomes a step through
  // record_commit or join.
  tl::expected<scene::Commit, Error> commit(scene::Patch patch) {
    return rt_.block_on(project().commit(std::move(patch)));
  }
  // Commits a new page and records it as one step; returns the new revision.
  Revision add_page(const std::string& label) {
    auto done = commit(add_page_patch(label));
    EXPECT_TRUE(done.has_value()) << done.error().display();
    // On failure the expectation has already failed. A default Revision is returned so the test
    // can continue.
    if (!done) return Revision();
    // Pushes a step holding just this revision. RecordingRules shows it does nothing for a commit
    // that did not advance.
    project().record_commit(*done);
    return done->revision;
  }
  tl::expected<scene::Commit, Error> undo() { return rt_.block_on(project().undo()); }
  tl::expected<scene::Commit, Error> redo() { return rt_.block_on(project().redo()); }
  // The page count is taken from the page order of the current state, so undo and redo show up in
  // it directly.
  std::size_t page_count() { return project().snapshot().state().page_order().size(); }

  // Makes the next save fail: the slot file it is about to replace becomes a folder that a file
  // cannot be renamed onto. The slot holding the current revision is the newer of the two.
  void break_next_save() {
    const auto a = folder() / "state-a.tvn", b = folder() / "state-b.tvn";
    std::filesystem::path target;
    // The slot to block is the one the next save will write: a missing slot first (a before b).
    // With both present it is the older by write time; on equal times b is chosen, since a < b is
    // then false.
    if (!std::filesystem::exists(a))
      target = a;
    else if (!std::filesystem::exists(b))
      target = b;
    else
      target = std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b) ? a : b;
    // The file is replaced by a folder, which a saved file cannot be renamed onto.
    std::filesystem::remove(target);
    std::filesystem::create_directory(target);
    // A file inside makes the folder non-empty.
    std::ofstream(target / "keep") << "x";
    // The path is remembered so mend_save can remove it.
    blocked_ = target;
  }
  // remove_all takes the folder and the file inside it, leaving the slot path free for the next
  // save.
  void mend_save() { std::filesystem::remove_all(blocked_); }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<Project> project_;
  // Declared after project_, but only a path, so destruction order does not touch it.
  std::filesystem::path blocked_;
};

TEST_F(ProjectTest, ANewProjectWithoutPagesStartsEmptyAndShowsEnglish) {
  EXPECT_EQ(project().name(), "Vol 1");
  // A fresh project shows "en" although no edition has been stored. ProjectViewsTest's info test
  // shows the editions list is then empty.
  EXPECT_EQ(project().edition().text(), "en");
  EXPECT_FALSE(project().active_page().has_value());
  EXPECT_TRUE(project().page_order().empty());
  EXPECT_TRUE(project().undo_steps().empty());
  EXPECT_TRUE(project().redo_steps().empty());
}

TEST_F(ProjectTest, OpeningAgainStartsAtTheFirstPageWithEmptyStacks) {
  add_page("1");
  add_page("2");
  const auto order = project().snapshot().state().page_order();
  // Destroying the Project closes its session, so Session::open can take the folder.
  project_.reset();  // releases the folder
  auto session = rt_.block_on(scene::Session::open(folder()));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  Project reopened(*std::move(session), "Vol 1");
  EXPECT_EQ(reopened.page_order(), order);
  // Reopening selects the first page in page order. The stacks are not kept on disk, so both start
  // empty.
  EXPECT_EQ(reopened.active_page(), order.front());
  EXPECT_TRUE(reopened.undo_steps().empty());
  EXPECT_TRUE(reopened.redo_steps().empty());
}

TEST_F(ProjectTest, RecordingRules) {
  const Revision r1 = add_page("1"), r2 = add_page("2");
  // Each add_page records a step of exactly one revision.
  EXPECT_EQ(project().undo_steps(), (Steps{{r1}, {r2}}));

  // A commit that did not advance records nothing.
  scene::Edit nothing = project().snapshot().edit();
  // An edit with no changes still finishes into a patch. Committing it succeeds but returns r2
  // unchanged.
  auto empty = commit(std::move(nothing).finish().value());
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_FALSE(advanced(*empty));
  EXPECT_EQ(empty->revision, r2);
  // record_commit sees that the commit did not advance and adds nothing.
  project().record_commit(*empty);
  EXPECT_EQ(project().undo_steps(), (Steps{{r1}, {r2}}));

  // Joining the last step appends to it; a revision of an older step starts a new one.
  project().join(r2, {Revision(50), Revision(51)});
  EXPECT_EQ(project().undo_steps(), (Steps{{r1}, {r2, Revision(50), Revision(51)}}));
  // r1 lies only in an older step, so 60 becomes a step of its own rather than being added to r1's
  // step.
  project().join(r1, {Revision(60)});
  EXPECT_EQ(project().undo_steps(),
            (Steps{{r1}, {r2, Revision(50), Revision(51)}, {Revision(60)}}));
}

TEST_F(ProjectTest, JoiningOnAnEmptyStackRecordsANewStep) {
  // With no step to join, the anchor 7 is not kept. Only 8 and 9 form the new step.
  project().join(Revision(7), {Revision(8), Revision(9)});
  EXPECT_EQ(project().undo_steps(), (Steps{{Revision(8), Revision(9)}}));
}

TEST_F(ProjectTest, EmptyStepsKeepRedoAndNewStepsClearIt) {
  add_page("1");
  // Undoing the only step leaves the undo stack empty and pushes one redo step.
  ASSERT_TRUE(undo().has_value());
  ASSERT_EQ(project().redo_steps().size(), 1u);
  const Steps redo_before = project().redo_steps();

  // Recording an empty list is not a step and leaves redo as it was.
  project().record({});
  EXPECT_EQ(project().redo_steps(), redo_before);
  // An empty join behaves the same way, whatever its anchor.
  project().join(Revision(1), {});
  EXPECT_EQ(project().redo_steps(), redo_before);
  EXPECT_TRUE(project().undo_steps().empty());

  // A new user commit after an undo clears redo.
  add_page("2");
  // add_page records through record_commit, and a real step clears redo.
  EXPECT_TRUE(project().redo_steps().empty());
}

TEST_F(ProjectTest, JoiningTheLastStepClearsRedo) {
  const Revision r1 = add_page("1");
  add_page("2");
  ASSERT_TRUE(undo().has_value());
  ASSERT_FALSE(project().redo_steps().empty());
  // After the undo the last step is {r1}, so 40 is appended to it. Joining counts as new work and
  // clears redo.
  project().join(r1, {Revision(40)});
  EXPECT_EQ(project().undo_steps(), (Steps{{r1, Revision(40)}}));
  EXPECT_TRUE(project().redo_steps().empty());
}

TEST_F(ProjectTest, UndoThenRedoLeavesOneNewUndoStep) {
  const Revision r1 = add_page("1");
  const Revision r2 = add_page("2");
  ASSERT_EQ(page_count(), 2u);

  // Undo is itself a new commit rather than a return to r1's revision.
  auto undone = undo();
  ASSERT_TRUE(undone.has_value()) << undone.error().display();
  // For example, with r2 = 5 the undo commit is revision 6.
  EXPECT_EQ(undone->revision, Revision(r2.value() + 1));
  EXPECT_EQ(page_count(), 1u);
  EXPECT_EQ(project().undo_steps(), (Steps{{r1}}));
  // The redo step holds the revision of the undo commit, not r2.
  EXPECT_EQ(project().redo_steps(), (Steps{{undone->revision}}));

  auto redone = redo();
  ASSERT_TRUE(redone.has_value()) << redone.error().display();
  EXPECT_EQ(page_count(), 2u);
  // Redo is another new commit. Its revision is pushed as a fresh undo step, and the old {r2} step
  // does not come back.
  EXPECT_EQ(project().undo_steps(), (Steps{{r1}, {redone->revision}}));
  EXPECT_TRUE(project().redo_steps().empty());

  // The redone step undoes again like any other.
  auto again = undo();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(page_count(), 1u);
}

TEST_F(ProjectTest, ARedoKeepsTheOtherRedoSteps) {
  add_page("1");
  add_page("2");
  ASSERT_TRUE(undo().has_value());
  ASSERT_TRUE(undo().has_value());
  EXPECT_EQ(page_count(), 0u);
  // Redo steps are pushed in undo order: the front is page 2's undo and the back is page 1's undo.
  ASSERT_EQ(project().redo_steps().size(), 2u);
  const UndoStep older = project().redo_steps().front();

  // Redo takes the back step, so page 1 returns first and the front step stays.
  ASSERT_TRUE(redo().has_value());
  EXPECT_EQ(page_count(), 1u);
  EXPECT_EQ(project().redo_steps(), (Steps{older}));
  ASSERT_TRUE(redo().has_value());
  EXPECT_EQ(page_count(), 2u);
  EXPECT_TRUE(project().redo_steps().empty());
}

TEST_F(ProjectTest, UndoingAJoinedStepUndoesAllOfItInOneCommit) {
  const Revision r1 = add_page("1");
  // The second page is committed but not recorded on its own. The join folds its revision into
  // r1's step.
  auto second = commit(add_page_patch("2"));
  ASSERT_TRUE(second.has_value());
  project().join(r1, {second->revision});
  // One undo reverts the whole joined step: both pages go, in a single commit one revision past
  // the second.
  auto undone = undo();
  ASSERT_TRUE(undone.has_value()) << undone.error().display();
  EXPECT_EQ(page_count(), 0u);
  EXPECT_EQ(undone->revision, Revision(second->revision.value() + 1));
}

// Each empty stack fails with its own display message and commits nothing.
TEST_F(ProjectTest, EmptyStacksFailWithTheirMessages) {
  auto undone = undo();
  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error().display(), "nothing to undo");
  auto redone = redo();
  ASSERT_FALSE(redone.has_value());
  EXPECT_EQ(redone.error().display(), "nothing to redo");
}

TEST_F(ProjectTest, AFailedSaveLeavesTheStacksAndTheRevisionUnchanged) {
  add_page("1");
  add_page("2");
  ASSERT_TRUE(undo().has_value());
  // The state after one undo: one step on each stack, one page, and the revision of the undo
  // commit.
  const Steps undo_before = project().undo_steps(), redo_before = project().redo_steps();
  const Revision revision = project().snapshot().revision();

  auto check_unchanged = [&] {
    EXPECT_EQ(project().undo_steps(), undo_before);
    EXPECT_EQ(project().redo_steps(), redo_before);
    EXPECT_EQ(project().snapshot().revision(), revision);
    EXPECT_EQ(page_count(), 1u);
  };

  break_next_save();
  // The patch is built before the save fails, so only the write is refused.
  auto failed = commit(add_page_patch("3"));
  ASSERT_FALSE(failed.has_value());
  check_unchanged();
  // Undo and redo also save through commits, so with the slot blocked they fail too and both
  // stacks stay as they were.
  EXPECT_FALSE(undo().has_value());
  check_unchanged();
  EXPECT_FALSE(redo().has_value());
  check_unchanged();

  // Once the disk works again the same steps undo and redo.
  mend_save();
  // After mending, the same redo step still applies.
  ASSERT_TRUE(redo().has_value());
  EXPECT_EQ(page_count(), 2u);
  // The revision is exactly one past the remembered one, so the three failed attempts used up no
  // revisions.
  EXPECT_EQ(project().snapshot().revision(), Revision(revision.value() + 1));
}

TEST_F(ProjectTest, APatchOnAnOlderRevisionIsRefusedAndChangesNothing) {
  // The patch is built from the snapshot before add_page, so it belongs to an older revision by
  // the time it is committed.
  scene::Patch stale = add_page_patch("late");
  add_page("1");
  const Steps before = project().undo_steps();
  auto done = commit(std::move(stale));
  // The refused patch leaves the stack and the page count as add_page left them.
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(project().undo_steps(), before);
  EXPECT_EQ(page_count(), 1u);
}

TEST(CurrentProjectTest, AnEmptySlotFailsWithNoProjectIsOpen) {
  runtime::Runtime rt{runtime::RuntimeOptions::small()};
  // CurrentProject is a slot that holds at most one open project behind a lock.
  CurrentProject current;
  // The check runs as a coroutine, because lock() must be awaited; block_on below drives it to its
  // result.
  auto check = [&current]() -> runtime::Task<std::string> {
    // The Guard holds the lock for as long as it lives.
    CurrentProject::Guard guard = co_await current.lock();
    EXPECT_FALSE(current.try_lock().has_value());  // held while the guard lives
    // An empty slot gives an error from project() rather than a null project.
    auto project = guard.project();
    co_return project ? std::string("open") : project.error().display();
  };
  EXPECT_EQ(rt.block_on(check()), "no project is open");
  // The guard ended with the coroutine, so the lock is free again.
  EXPECT_TRUE(current.try_lock().has_value());
}

}  // namespace
}  // namespace tovana::app

namespace tovana::app {
namespace {

using scene::EntityId;

// A page with layers made by the user and by the cleaning stage.
class ProjectEditTest : public ProjectTest {
 protected:
  // Builds one page in a single user commit: a user Cleanup layer with a child entity, and a user
  // Paint layer. A second commit, stamped by a pipeline producer, adds a generated Cleanup layer.
  // Neither commit is recorded, so the undo stack starts empty.
  ProjectEditTest() {
    scene::Edit edit = project().snapshot().edit();
    page_ = edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{}).value();
    user_cleanup_ = add_raster(edit, scene::RasterLayerKind::Cleanup);
    // A child inside the user cleanup layer, used to show that removing the layer removes its
    // subtree too.
    inside_ = edit.add_entity(user_cleanup_, scene::Position::Last{}).value();
    paint_ = add_raster(edit, scene::RasterLayerKind::Paint);
    expect_ok(commit(std::move(edit).finish().value()));

    const auto producer = scene::ProducerId::create("dev.tovana.pipeline.inpainting").value();
    // edit_as stamps the edit with a Generation. add_raster reads that stamp to choose the layer's
    // origin.
    scene::Edit stage =
        project().snapshot().edit_as(scene::Generation{producer, "tovana", std::nullopt});
    stage_cleanup_ = add_raster(stage, scene::RasterLayerKind::Cleanup);
    expect_ok(commit(std::move(stage).finish().value()));
  }

  // Adds an entity under page_ and makes it a raster layer. The origin is generated when the edit
  // has a producer and the user's otherwise. Every layer is named "Cleanup", and only the kind
  // tells them apart.
  EntityId add_raster(scene::Edit& edit, scene::RasterLayerKind kind) {
    const EntityId layer = edit.add_entity(page_, scene::Position::Last{}).value();
    const scene::Origin origin =
        edit.producer() ? scene::Origin::generated(*edit.producer()) : scene::Origin::user();
    EXPECT_TRUE(edit.set(layer, scene::RasterLayer{origin, "Cleanup", kind}).has_value());
    return layer;
  }
  static void expect_ok(const tl::expected<scene::Commit, Error>& done) {
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // The page's direct children in order, used to check which layers remain.
  std::vector<EntityId> children() {
    return project().snapshot().children(page_).value().to_vector();
  }
  // The inner optional is empty when there was no old cleanup to remove and nothing was committed.
  tl::expected<std::optional<scene::Commit>, Error> drop() {
    return rt_.block_on(project().drop_old_cleanup(page_));
  }

  // page_ is declared first, so it gets a fresh id before the others copy it. All of them are
  // replaced in the constructor.
  EntityId page_ = EntityId::create(), user_cleanup_ = page_, inside_ = page_, paint_ = page_,
           stage_cleanup_ = page_;
};

TEST_F(ProjectEditTest, DroppingOldCleanupRemovesOnlyTheUsersCleanupLayers) {
  // Only layers that are both Cleanup kind and the user's are removed. The Paint layer stays, and
  // so does the generated Cleanup layer.
  auto dropped = drop();
  ASSERT_TRUE(dropped.has_value()) << dropped.error().display();
  ASSERT_TRUE(dropped->has_value());
  EXPECT_EQ(children(), (std::vector<EntityId>{paint_, stage_cleanup_}));
  EXPECT_FALSE(project().snapshot().state().entity(inside_).has_value());
  // The drop commit is not recorded here.
  EXPECT_TRUE(project().undo_steps().empty());  // the caller records

  // Only the pipeline's cleanup is left: nothing to remove, nothing committed.
  const storage::Revision before = project().snapshot().revision();
  // The second drop finds nothing to remove. It returns an empty optional and leaves the revision
  // unchanged.
  auto again = drop();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(project().snapshot().revision(), before);
}

TEST_F(ProjectEditTest, RecordingWithTheCleanupMakesOneStep) {
  auto hidden = rt_.block_on(project().set_visibility({paint_}, false, std::nullopt));
  expect_ok(hidden);
  // record_with_cleanup takes a commit that is not yet recorded and a page. It drops the page's
  // old user cleanup and records both revisions as one step.
  auto newest = rt_.block_on(project().record_with_cleanup(*hidden, page_));
  expect_ok(newest);
  EXPECT_EQ(project().undo_steps(), (Steps{{hidden->revision, newest->revision}}));
  EXPECT_NE(newest->revision, hidden->revision);

  // One undo brings back both the cleanup layer and the visibility.
  ASSERT_TRUE(undo().has_value());
  EXPECT_EQ(children().size(), 3u);
  EXPECT_FALSE(project().snapshot().component<scene::Visibility>(paint_).value().has_value());

  // Without a cleanup to remove the step is the commit alone and the commit comes back.
  add_page("2");
  auto shown = rt_.block_on(project().set_visibility({stage_cleanup_}, true, 0.5f));
  expect_ok(shown);
  // The undo brought the user cleanup back. Dropping it here leaves record_with_cleanup nothing to
  // remove.
  ASSERT_TRUE(drop().has_value());  // removes the restored user cleanup
  const storage::Revision current = project().snapshot().revision();
  auto same = rt_.block_on(project().record_with_cleanup(*shown, page_));
  expect_ok(same);
  // With nothing to remove, the given commit is returned as it is and no new revision is written.
  EXPECT_EQ(same->revision, shown->revision);
  EXPECT_EQ(project().snapshot().revision(), current);
  // The step holds only shown's revision; the drop commit above is not part of it.
  EXPECT_EQ(project().undo_steps().back(), (UndoStep{shown->revision}));
}

TEST_F(ProjectEditTest, AFailedCleanupRemovalRecordsNothing) {
  auto hidden = rt_.block_on(project().set_visibility({paint_}, false, std::nullopt));
  expect_ok(hidden);
  // A fresh id is no page of the project, so the removal fails. The hidden commit stays in the
  // store, but no step is recorded.
  auto failed = rt_.block_on(project().record_with_cleanup(*hidden, scene::EntityId::create()));
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(project().undo_steps().empty());
  EXPECT_EQ(project().snapshot().revision(), hidden->revision);
}

TEST_F(ProjectEditTest, VisibilityKeepsWhatIsNotGiven) {
  // Nothing given on a layer without a visibility: visible, opaque, the user's.
  auto plain = rt_.block_on(project().set_visibility({stage_cleanup_}, std::nullopt, std::nullopt));
  expect_ok(plain);
  auto written = project().snapshot().component<scene::Visibility>(stage_cleanup_).value();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->visible);
  EXPECT_EQ(written->opacity, 1.0f);
  // The written component is marked as the user's, even though the layer itself was made by the
  // pipeline.
  EXPECT_TRUE(written->origin.is_user());

  // One call can touch several layers. The next call changes only the visible flag, so the 0.25
  // opacity from this call survives.
  expect_ok(rt_.block_on(project().set_visibility({stage_cleanup_, paint_}, std::nullopt, 0.25f)));
  expect_ok(rt_.block_on(project().set_visibility({stage_cleanup_}, false, std::nullopt)));
  written = project().snapshot().component<scene::Visibility>(stage_cleanup_).value();
  EXPECT_FALSE(written->visible);
  EXPECT_EQ(written->opacity, 0.25f);
  auto paint = project().snapshot().component<scene::Visibility>(paint_).value();
  // paint_ had no Visibility, so it gets the default visible flag together with the given opacity.
  EXPECT_TRUE(paint->visible);
  EXPECT_EQ(paint->opacity, 0.25f);

  // An invalid opacity fails in the edit and changes nothing.
  const storage::Revision before = project().snapshot().revision();
  // The refusal happens before any commit, so the revision does not move.
  EXPECT_FALSE(rt_.block_on(project().set_visibility({paint_}, std::nullopt, 2.0f)).has_value());
  EXPECT_EQ(project().snapshot().revision(), before);
}

}  // namespace
}  // namespace tovana::app

namespace tovana::app {
namespace {

// A line the reading stage wrote: a text content and its English text layer with lettering.
class ProjectTypographyTest : public ProjectEditTest {
 protected:
  // Adds, stamped by a reading producer, a text content on the page and an en text layer for it
  // with a Point layout. The layer gets a generated Typography of size 12 carrying one extension
  // entry. The commit is not recorded.
  ProjectTypographyTest() {
    const auto producer = scene::ProducerId::create("dev.tovana.pipeline.ocr").value();
    const scene::Generation generation{producer, "tovana", std::nullopt};
    scene::Edit stage = project().snapshot().edit_as(generation);
    content_ = stage.add_text_content(page_, scene::Position::Last{}).value();
    const scene::Origin origin = scene::Origin::generated(generation);
    const scene::TextLayout layout{origin, scene::TextLayoutKind::Point, std::nullopt};
    layer_ = stage
                 .add_text_layer(page_, scene::LanguageTag::create("en").value(),
                                 scene::Position::Last{}, content_, layout)
                 .value();
    scene::Typography old;
    old.origin = origin;
    old.size = 12;
    // The extension entry lets the next test see whether the old component is merged or replaced.
    old.extensions = {{"dev.example.kept", "no"}};
    EXPECT_TRUE(stage.set(layer_, old).has_value());
    expect_ok(commit(std::move(stage).finish().value()));
  }

  // Applies every update in one set_typography call, so a batch succeeds or fails as a whole.
  tl::expected<scene::Commit, Error> set(std::vector<TypographyUpdate> updates) {
    return rt_.block_on(project().set_typography(std::move(updates)));
  }
  // Reads the EntityOrigin component. An entity without one counts as not the user's.
  bool owned_by_user(const EntityId& id) {
    auto origin = project().snapshot().component<scene::EntityOrigin>(id).value();
    return origin && origin->origin.is_user();
  }

  EntityId content_ = page_, layer_ = page_;
};

// The user's Typography replaces the old one instead of merging with it: size 12, the extension
// entry and anything not given are gone. The layer and its content both become the user's.
TEST_F(ProjectTypographyTest, TheUsersTypographyReplacesTheOldOneAndTakesTheLineOver) {
  ASSERT_FALSE(owned_by_user(layer_));
  project::Typography given;
  given.preferred_font = "Comic Serif";
  given.size = 24;
  // A zero line height is stored as unset. A zero letter spacing is kept as 0, as the checks below
  // show.
  given.line_height = 0;  // not a line height: left unset
  given.letter_spacing = 0;
  given.color = scene::Rgba{1, 2, 3, 255};
  given.writing_mode = scene::WritingMode::Vertical;
  expect_ok(set({TypographyUpdate(layer_, given)}));

  auto written = project().snapshot().component<scene::Typography>(layer_).value();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->origin.is_user());
  EXPECT_EQ(written->preferred_font, "Comic Serif");
  EXPECT_EQ(written->size, 24.0f);
  EXPECT_FALSE(written->line_height.has_value());
  EXPECT_EQ(written->letter_spacing, 0.0f);
  EXPECT_EQ(written->color, (scene::Rgba{1, 2, 3, 255}));
  EXPECT_EQ(written->writing_mode, scene::WritingMode::Vertical);
  // auto_fit was not given, so it takes its default of false.
  EXPECT_FALSE(written->auto_fit);
  EXPECT_TRUE(written->extensions.empty());
  EXPECT_TRUE(owned_by_user(layer_));
  EXPECT_TRUE(owned_by_user(content_));
}

TEST_F(ProjectTypographyTest, RefusedUpdatesChangeNothing) {
  const storage::Revision before = project().snapshot().revision();
  const auto old = project().snapshot().component<scene::Typography>(layer_).value();

  project::Typography no_size;
  // A zero size is refused with the invalid-intent message.
  no_size.size = 0;
  auto invalid = set({TypographyUpdate(layer_, no_size)});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().display(), "invalid project: typography intent is invalid");

  // A later entry that is no text layer stops the whole change before anything is edited.
  project::Typography fitted;
  fitted.auto_fit = true;
  // The first entry is valid, but paint_ is a raster layer, so the whole batch is refused.
  auto not_text = set({TypographyUpdate(layer_, fitted), TypographyUpdate(paint_, fitted)});
  EXPECT_FALSE(not_text.has_value());

  // Both refusals leave the revision, the old Typography and the pipeline's ownership untouched.
  EXPECT_EQ(project().snapshot().revision(), before);
  EXPECT_EQ(project().snapshot().component<scene::Typography>(layer_).value(), old);
  EXPECT_FALSE(owned_by_user(layer_));
}

}  // namespace
}  // namespace tovana::app
