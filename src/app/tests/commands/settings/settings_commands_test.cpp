// The project settings commands on an open project over a real folder: their argument checks,
// the undo steps they record, what reaches the project channel and the canvas, and the refusals
// of set_source_language.

#include "app/commands/settings/settings_commands.hpp"
#include "app/tests/channels.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "app/project/project_settings.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/context.hpp"
#include "pipeline/context/tier.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::app::settings {
namespace {

using Json = nlohmann::ordered_json;

// Joins n copies of piece, and n of zero gives an empty string; the notes limit counts characters,
// so a multibyte piece makes the byte length larger than the count.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// Each test gets its own runtime, temporary folder and app handle, and no project is open until
// the test calls open().
class SettingsCommands : public ::testing::Test {
 protected:
  // app_ is built in the initializer list from rt_, which works only because rt_ is declared
  // before app_ below; current_, processing_ and recording_ are first used in the constructor
  // body, by which time every member is initialized.
  SettingsCommands() : app_(std::make_shared<AppHandle>(rt_)) {
    app_->state().manage(current_);
    app_->state().manage(processing_);
    auto channel = std::make_shared<ProjectChannel>();
    // The recording channel is handed to the project channel, so each message published for the
    // project lands in recording_->messages(), where published() reads it.
    channel->fill(recording_);
    app_->state().manage(channel);
    // The renderer behind the canvas is made inside the runtime.
    auto make =
        []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
      co_return desktop::Desktop::create(std::nullopt);
    };
    auto desktop = rt_.block_on(make());
    EXPECT_TRUE(desktop) << (desktop ? "" : desktop.error().full_text());
    // On failure the error's full text is reported but the test goes on, with desktop_ left null
    // and no desktop in the app state.
    if (desktop) {
      desktop_ = *desktop;
      app_->state().manage(desktop_);
    }
  }

  void open() {
    // The session lives under dir_/"project" and is placed in the slot named "Vol 1"; a failed
    // ASSERT here ends only this helper, not the calling test.
    auto session = rt_.block_on(scene::Session::create(dir_ / "project"));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    auto guard = current_->try_lock();
    ASSERT_TRUE(guard);
    guard->slot().emplace(*std::move(session), "Vol 1");
  }
  // The open project, for a test that holds no command meanwhile.
  Project& project() {
    // The lock is held only to reach the project and is released on return; try_lock fails, and
    // the expectation with it, if a command still holds the slot.
    auto guard = current_->try_lock();
    EXPECT_TRUE(guard);
    return *guard->project().value();
  }
  // Tests compare this before and after a refused command to show that nothing was committed.
  storage::Revision revision() { return project().snapshot().revision(); }

  void commit(tl::expected<scene::Patch, Error> patch) {
    ASSERT_TRUE(patch) << patch.error().display();
    // Commits go straight through the project, not through a command, so they add no undo step:
    // after store_languages the step count starts at zero.
    auto done = rt_.block_on(project().commit(*std::move(patch)));
    ASSERT_TRUE(done) << done.error().display();
  }
  void store_languages(const char* source, std::vector<const char*> editions) {
    scene::Project value;
    // Each tag must parse, since value() is taken on the result; the whole component is replaced
    // by setting_patch against the current snapshot.
    value.source_language = scene::LanguageTag::create(source).value();
    for (const char* tag : editions)
      value.editions.push_back(scene::LanguageTag::create(tag).value());
    commit(setting_patch(project().snapshot(), value));
  }
  // A page that detection has been through: it carries a text mask.
  void add_page(bool detected) {
    scene::Edit edit = project().snapshot().edit();
    auto page = edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{});
    ASSERT_TRUE(page);
    // Only the presence of the "text-mask" role matters to set_source_language's page check, as
    // the two page tests show.
    if (detected) {
      auto input =
          scene::AssetInput::create({1, 2, 3}, "image/png", scene::AssetMetadata{4, 2, {}});
      ASSERT_TRUE(
          edit.set_asset(*page, scene::AssetRole::create("text-mask").value(), std::move(input)));
    }
    commit(lift(std::move(edit).finish()));
  }

  // Makes the second save from now fail: the slot file holding the newest revision, which the save
  // after next replaces, becomes a folder that a file cannot be renamed onto.
  void break_second_save() {
    // If only one slot file exists it is the target; if both exist the one written later is, and
    // equal times pick state-a.
    const auto a = dir_ / "project" / "state-a.tvn", b = dir_ / "project" / "state-b.tvn";
    std::filesystem::path target;
    if (!std::filesystem::exists(b))
      target = a;
    else if (!std::filesystem::exists(a))
      target = b;
    else
      target = std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b) ? b : a;
    std::filesystem::remove(target);
    std::filesystem::create_directory(target);
    std::ofstream(target / "keep") << "x";
  }

  CommandResult run(runtime::Task<CommandResult> (*body)(std::shared_ptr<AppHandle>, Arguments),
                    Json value) {
    Arguments args;
    args.push(std::move(value), nullptr);
    return rt_.block_on(body(app_, std::move(args)));
  }
  // A command that succeeds yields "<null answered>", so the comparison fails with a readable
  // string instead of calling error() on a success.
  std::string error_of(runtime::Task<CommandResult> (*body)(std::shared_ptr<AppHandle>, Arguments),
                       Json value) {
    CommandResult result = run(body, std::move(value));
    return result ? std::string("<null answered>") : result.error().display();
  }
  // The last ProjectInfo published, as JSON.
  Json published() {
    const auto messages = recording_->messages();
    EXPECT_FALSE(messages.empty());
    // With no message the expectation fails and a null Json comes back, so the lookups that follow
    // compare unequal.
    return messages.empty() ? Json() : Json::parse(messages.back());
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<CurrentProject> current_ = std::make_shared<CurrentProject>();
  std::shared_ptr<Processing> processing_ = std::make_shared<Processing>();
  std::shared_ptr<testing::RecordingChannel> recording_ =
      std::make_shared<testing::RecordingChannel>();
  std::shared_ptr<desktop::Desktop> desktop_;
};

TEST_F(SettingsCommands, EachNeedsAnOpenProject) {
  EXPECT_EQ(error_of(set_translate_in_order, true), "no project is open");
  EXPECT_EQ(error_of(set_translator_notes, "n"), "no project is open");
  // The project is looked for before the argument.
  EXPECT_EQ(error_of(set_project_model, "  "), "no project is open");
  EXPECT_EQ(error_of(set_source_language, "ja"), "no project is open");
  EXPECT_TRUE(recording_->messages().empty());
}

TEST_F(SettingsCommands, NotesAreStoredTrimmedAndAtMost600Characters) {
  open();
  const std::string notes = repeat("a", 600);
  // Two spaces on each side make 604 characters; trimming leaves exactly 600, the largest length
  // accepted.
  CommandResult done = run(set_translator_notes, "  " + notes + "  ");
  ASSERT_TRUE(done) << done.error().display();
  // A successful setting answers JSON null; the new state reaches the interface only through the
  // published ProjectInfo.
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_EQ(pipeline::tier::translator_notes(project().snapshot()), notes);
  ASSERT_EQ(project().undo_steps().size(), 1u);
  EXPECT_EQ(project().undo_steps()[0], UndoStep{revision()});
  EXPECT_EQ(published()["notes"], notes);
  EXPECT_EQ(published()["can_undo"], true);

  // 600 characters of three bytes each.
  const std::string wide = repeat("第", 600);
  // Here 600 characters take 1800 bytes and are still accepted, so the limit is in characters, not
  // bytes.
  ASSERT_TRUE(run(set_translator_notes, wide));
  EXPECT_EQ(pipeline::tier::translator_notes(project().snapshot()), wide);

  const storage::Revision before = revision();
  const std::size_t sent = recording_->messages().size();
  EXPECT_EQ(error_of(set_translator_notes, repeat("a", 601)),
            "notes can be at most 600 characters");
  EXPECT_EQ(error_of(set_translator_notes, repeat("第", 601)),
            "notes can be at most 600 characters");
  // After both refusals the revision, the two earlier undo steps and the message count are all
  // unchanged.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(project().undo_steps().size(), 2u);
  EXPECT_EQ(recording_->messages().size(), sent);

  // Only spaces: the notes become empty.
  ASSERT_TRUE(run(set_translator_notes, "   "));
  EXPECT_EQ(pipeline::tier::translator_notes(project().snapshot()), "");
  EXPECT_EQ(published()["notes"], "");
}

TEST_F(SettingsCommands, AModelIsStoredAsGivenButNeverBlank) {
  open();
  const storage::Revision before = revision();
  // Whitespace alone counts as no model, and the refusal leaves revision, undo steps and channel
  // untouched.
  EXPECT_EQ(error_of(set_project_model, "   "), "a model is named");
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(project().undo_steps().empty());
  EXPECT_TRUE(recording_->messages().empty());

  ASSERT_TRUE(run(set_project_model, " m1 "));
  // The surrounding spaces are kept: only the blank check trims, the stored name does not.
  EXPECT_EQ(pipeline::tier::project_model(project().snapshot()), " m1 ");
  EXPECT_EQ(published()["model"], " m1 ");
  EXPECT_EQ(project().undo_steps().size(), 1u);
}

TEST_F(SettingsCommands, TheSameValueAgainRecordsNoStepButIsPublished) {
  open();
  ASSERT_TRUE(run(set_translate_in_order, false));
  EXPECT_FALSE(pipeline::tier::translate_in_order(project().snapshot()));
  EXPECT_EQ(published()["translate_in_order"], false);
  ASSERT_TRUE(run(set_translate_in_order, true));
  EXPECT_EQ(published()["translate_in_order"], true);
  // Each of the two runs changed the value and recorded a step, so a fresh project does not hold
  // false.
  EXPECT_EQ(project().undo_steps().size(), 2u);
  ASSERT_TRUE(rt_.block_on(project().undo()));
  ASSERT_EQ(project().redo_steps().size(), 1u);
  EXPECT_FALSE(pipeline::tier::translate_in_order(project().snapshot()));

  // Committing the value the project holds makes no revision: the redo step stays.
  const storage::Revision before = revision();
  const std::size_t sent = recording_->messages().size();
  ASSERT_TRUE(run(set_translate_in_order, false));
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(project().undo_steps().size(), 1u);
  EXPECT_EQ(project().redo_steps().size(), 1u);
  // The unchanged value is still published once, so the interface is refreshed even when nothing
  // was committed.
  EXPECT_EQ(recording_->messages().size(), sent + 1);

  // A change does, and takes the redo step away.
  ASSERT_TRUE(run(set_translate_in_order, true));
  EXPECT_EQ(project().undo_steps().size(), 2u);
  EXPECT_TRUE(project().redo_steps().empty());
}

TEST_F(SettingsCommands, TheSourceLanguageIsTwoStepsAndSetsTheDirection) {
  open();
  store_languages("ja", {"en"});
  const std::pair<const char*, bool> cases[] = {
      {"ko", false}, {"zh-Hant", true}, {"zh-Hans", false}};
  std::size_t steps = 0;
  for (const auto& [source, rtl] : cases) {
    CommandResult done = run(set_source_language, source);
    ASSERT_TRUE(done) << source << ": " << done.error().display();
    // Two undo steps per accepted change: 2, 4 and then 6 after the three cases, each starting
    // from the previous case's language.
    steps += 2;
    ASSERT_EQ(project().undo_steps().size(), steps) << source;
    const scene::Snapshot now = project().snapshot();
    EXPECT_EQ(pipeline::tier::right_to_left(now), rtl) << source;
    auto stored = now.project_component<scene::Project>().value().value();
    EXPECT_EQ(stored.source_language->text(), source);
    ASSERT_EQ(stored.editions.size(), 1u);
    EXPECT_EQ(stored.editions[0].text(), "en");
    EXPECT_EQ(published()["source_language"], source);
  }
  // The first step holds the languages, the second the direction: undoing the direction alone
  // keeps the languages.
  ASSERT_TRUE(rt_.block_on(project().undo()));
  const scene::Snapshot undone = project().snapshot();
  EXPECT_EQ(undone.project_component<scene::Project>().value()->source_language->text(), "zh-Hans");
  EXPECT_TRUE(pipeline::tier::right_to_left(undone));  // back to zh-Hant's direction
}

TEST_F(SettingsCommands, AFailedDirectionKeepsTheLanguagesCommittedAndRecorded) {
  open();
  store_languages("ja", {"en"});
  // store_languages has already saved, so the languages save succeeds and the direction save, the
  // second, fails.
  break_second_save();
  CommandResult failed = run(set_source_language, "ko");
  ASSERT_FALSE(failed);
  const scene::Snapshot now = project().snapshot();
  EXPECT_EQ(now.project_component<scene::Project>().value()->source_language->text(), "ko");
  // No direction component exists at all, since store_languages writes none and the direction
  // commit failed.
  EXPECT_EQ(now.project_component<pipeline::tier::ReadingDirection>().value(), std::nullopt);
  ASSERT_EQ(project().undo_steps().size(), 1u);
  // The languages commit still records its own step at the current revision, so it can be undone
  // alone.
  EXPECT_EQ(project().undo_steps()[0], UndoStep{now.revision()});
  EXPECT_TRUE(recording_->messages().empty());
}

TEST_F(SettingsCommands, ARefusedSourceLanguageCommitsNothing) {
  open();
  store_languages("ja", {"en"});
  const storage::Revision before = revision();
  // "vi" is refused as a language the program does not read, and "en" because it is the volume's
  // edition.
  EXPECT_EQ(error_of(set_source_language, "vi"), "Tovana doesn't read vi");
  EXPECT_EQ(error_of(set_source_language, "en"),
            "a volume is translated into another language than its own");
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(project().undo_steps().empty());
  EXPECT_TRUE(recording_->messages().empty());
}

TEST_F(SettingsCommands, SeveralEditionsCollapseToTheShownOne) {
  open();
  store_languages("ja", {"fr", "en", "de"});
  ASSERT_TRUE(project().select_edition("de"));
  ASSERT_TRUE(run(set_source_language, "ko"));
  auto stored = project().snapshot().project_component<scene::Project>().value().value();
  ASSERT_EQ(stored.editions.size(), 1u);
  EXPECT_EQ(stored.editions[0].text(), "de");
  // The project's shown edition, the desktop's and the published target language all agree on the
  // edition kept.
  EXPECT_EQ(project().edition().text(), "de");
  EXPECT_EQ(desktop_->edition().text(), "de");
  EXPECT_EQ(published()["editions"], Json::array({"de"}));
  EXPECT_EQ(published()["target_language"], "de");
}

TEST_F(SettingsCommands, NoSourceLanguageChangeOnceAPageWasReadOrWhileAJobRuns) {
  open();
  store_languages("ja", {"en"});
  add_page(false);
  // Only this second page, the one with a text mask, blocks the change; an unread page alone does
  // not.
  add_page(true);
  const storage::Revision before = revision();
  EXPECT_EQ(error_of(set_source_language, "ko"),
            "a page was read already: the volume's language is set");
  EXPECT_EQ(revision(), before);

  const JobId job = JobId::make();
  ASSERT_TRUE(processing_->add_running(job, pipeline::StopToken()));
  // The idle check comes before anything else, the page check and the language check included.
  EXPECT_EQ(error_of(set_source_language, "vi"), "another process is already running");
  // The other settings still run beside a job.
  EXPECT_TRUE(run(set_translate_in_order, false));
  processing_->remove_running(job);
  // With the job gone the page refusal is back: the job check hid it rather than lifted it.
  EXPECT_EQ(error_of(set_source_language, "ko"),
            "a page was read already: the volume's language is set");
}

TEST_F(SettingsCommands, APageNotReadYetLeavesTheLanguageFree) {
  open();
  store_languages("ja", {"en"});
  add_page(false);
  ASSERT_TRUE(run(set_source_language, "ko"));
  EXPECT_EQ(project().undo_steps().size(), 2u);
}

}  // namespace
}  // namespace tovana::app::settings
