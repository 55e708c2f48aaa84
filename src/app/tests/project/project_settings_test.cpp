// The language pair check, the argument rules of the settings, and the commits that write the
// project's languages and settings on a real project folder.

#include "app/project/project_settings.hpp"

#include "pipeline/context/context.hpp"
#include "pipeline/context/tier.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/structure.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovana::app {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

std::string error_text(const tl::expected<void, Error>& result) {
  return result ? std::string("<ok>") : result.error().display();
}

// The table's order shows the order of checks. The source is refused first, then the target, and
// the same-language rule is reached only when both tags pass, as the "en", "en" row shows.
TEST(CheckLanguages, SourceThenTargetThenTheSameLanguage) {
  // A null error marks a pair that is expected to pass. Each row is then compared against "<ok>".
  struct Case {
    const char* source;
    const char* target;
    const char* error;
  };
  // Tags are matched as exact text, so "JA" and "pt-br" fail even though they differ from accepted
  // tags only by case. "en" passes both as source and as target, while "fr" is refused only as a
  // source. An empty target still gets the target message, with nothing after "into".
  const Case cases[] = {
      {"ja", "en", nullptr},
      {"zh-Hant", "pt-BR", nullptr},
      {"en", "ja", nullptr},
      {"ko", "es-419", nullptr},
      {"vi", "en", "Tovana doesn't read vi"},
      // The source is looked at first, even when the target is bad too.
      {"vi", "xx", "Tovana doesn't read vi"},
      {"JA", "en", "Tovana doesn't read JA"},
      {"fr", "en", "Tovana doesn't read fr"},                  // translated into, never read
      {"ja", "pt-br", "Tovana doesn't translate into pt-br"},  // byte for byte
      {"ja", "", "Tovana doesn't translate into "},
      {"en", "en", "a volume is translated into another language than its own"},
      {"zh-Hans", "zh-Hans", "a volume is translated into another language than its own"},
  };
  // Success and failure go through one EXPECT_EQ via error_text. Each row prints its pair on
  // failure, so the broken row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(check_languages(c.source, c.target)), c.error ? c.error : "<ok>")
        << c.source << " -> " << c.target;
  }
}

// Direction is decided by the source tag alone. Of the two Chinese tags, only zh-Hant reads right
// to left.
TEST(CheckLanguages, ReadingDirectionFollowsTheSource) {
  EXPECT_TRUE(reads_right_to_left("ja"));
  EXPECT_TRUE(reads_right_to_left("zh-Hant"));
  EXPECT_FALSE(reads_right_to_left("zh-Hans"));
  EXPECT_FALSE(reads_right_to_left("ko"));
  EXPECT_FALSE(reads_right_to_left("en"));
}

TEST(SettingArguments, NotesAreTrimmedAndCountedInCharacters) {
  // Every over-limit case below yields this one message, whatever the byte width of its
  // characters.
  const std::string limit = "notes can be at most 600 characters";
  // White space is stripped before counting. So 600 letters padded with spaces, a newline and a
  // tab still fit, and they come back bare.
  auto padded = translator_notes("  \n" + repeat("a", 600) + " \t");
  ASSERT_TRUE(padded) << padded.error().display();
  EXPECT_EQ(*padded, repeat("a", 600));
  // Non-ASCII text: 600 characters of two and of three bytes each.
  for (const char* piece : {"é", "第"}) {
    // Each "é" is two UTF-8 bytes and each "第" is three, so 600 of them take 1200 or 1800 bytes.
    // Passing at that size shows the limit counts characters, not bytes.
    auto wide = translator_notes(repeat(piece, 600));
    ASSERT_TRUE(wide) << piece;
    EXPECT_GT(wide->size(), 600u);
    // One character more is refused for both widths, so the limit is exactly 600 characters.
    auto over = translator_notes(repeat(piece, 601));
    ASSERT_FALSE(over) << piece;
    EXPECT_EQ(over.error().display(), limit);
  }
  auto over = translator_notes(repeat("a", 601));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), limit);
  // Unicode white space goes too (an ideographic space, a no-break space); inner space stays.
  EXPECT_EQ(translator_notes("\u3000Short  lines\u00a0").value(), "Short  lines");
  // Notes made only of white space, or empty notes, are accepted and become the empty string
  // rather than an error.
  EXPECT_EQ(translator_notes("   ").value(), "");
  EXPECT_EQ(translator_notes("").value(), "");
}

TEST(SettingArguments, AModelIsNamed) {
  // check_model strips Unicode white space too, so an ideographic space alone counts as no name.
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    auto checked = check_model(blank);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "a model is named");
  }
  // A name with content passes even when padded. DirectionAndModelAreCommittedAsGiven shows the
  // padding is then stored as it is.
  EXPECT_TRUE(check_model(" m1 "));
}

// Each test gets a fresh project folder inside its own temporary directory, opened as a project
// named "Vol 1".
class ProjectSettings : public ::testing::Test {
 protected:
  ProjectSettings() {
    // block_on waits for the asynchronous create to finish. The folder is a subfolder of the
    // temporary directory, so it does not exist before this call.
    auto session = rt_.block_on(scene::Session::create(dir_ / "project"));
    EXPECT_TRUE(session.has_value()) << session.error().message();
    // emplace builds the Project in place from the moved session and a display name.
    project_.emplace(*std::move(session), "Vol 1");
  }

  Project& project() { return *project_; }
  // The revision of the current snapshot, used to prove that a commit advanced or that nothing was
  // written.
  storage::Revision revision() { return project().snapshot().revision(); }
  // The stored component comes back as an expected holding an optional, and both must be present.
  // On a miss the check fails and an empty Project is returned, so the test can go on to its own
  // assertions.
  scene::Project languages() {
    auto stored = project().snapshot().project_component<scene::Project>();
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? **stored : scene::Project{};
  }
  // Stores the project component directly, as an import or an older version would have.
  void store_languages(const char* source, std::vector<const char*> editions) {
    scene::Project value;
    value.source_language = scene::LanguageTag::create(source).value();
    for (const char* tag : editions)
      value.editions.push_back(scene::LanguageTag::create(tag).value());
    // setting_patch and commit bypass set_languages and its checks. That lets the project start
    // with several editions, which set_languages would never leave.
    auto patch = setting_patch(project().snapshot(), value);
    ASSERT_TRUE(patch) << patch.error().display();
    // The commit is not recorded, so the undo stack stays empty for the tests that check it.
    auto done = rt_.block_on(project().commit(*std::move(patch)));
    ASSERT_TRUE(done) << done.error().display();
  }

  // Members are destroyed in reverse order of declaration. project_ goes first, then the runtime,
  // then the temporary folder, so the project is never left over a deleted folder or a stopped
  // runtime.
  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<Project> project_;
};

TEST_F(ProjectSettings, LanguagesLeaveOneEditionAndShowIt) {
  // Three editions in the store, so the test can see set_languages cut them down to one.
  store_languages("ja", {"fr", "en", "de"});
  const storage::Revision before = revision();
  auto done = rt_.block_on(project().set_languages("ko", "en"));
  ASSERT_TRUE(done) << done.error().display();
  // advanced() tells whether the commit moved the revision, as opposed to finding nothing to
  // write.
  EXPECT_TRUE(advanced(*done));
  EXPECT_EQ(revision(), done->revision);
  const scene::Project stored = languages();
  ASSERT_TRUE(stored.source_language);
  EXPECT_EQ(stored.source_language->text(), "ko");
  ASSERT_EQ(stored.editions.size(), 1u);
  EXPECT_EQ(stored.editions[0].text(), "en");
  // The shown edition follows the new target without a separate select call.
  EXPECT_EQ(project().edition().text(), "en");
  EXPECT_GT(done->revision, before);
  // The callers record the step.
  EXPECT_TRUE(project().undo_steps().empty());

  // The same pair again writes nothing. The call still succeeds, but its commit does not advance.
  auto again = rt_.block_on(project().set_languages("ko", "en"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(advanced(*again));

  // Changing only the target replaces the single edition rather than adding a second one.
  auto target = rt_.block_on(project().set_languages("ko", "fr"));
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(project().edition().text(), "fr");
  EXPECT_EQ(languages().editions.size(), 1u);
}

TEST_F(ProjectSettings, ARefusedPairCommitsNothing) {
  store_languages("ja", {"en"});
  const storage::Revision before = revision();
  // The three refused pairs are, in order: an unread source, a target equal to its source, and an
  // unknown target. Each is refused before anything is committed.
  for (auto [source, target] :
       {std::pair{"vi", "en"}, std::pair{"en", "en"}, std::pair{"ja", "xx"}}) {
    auto done = rt_.block_on(project().set_languages(source, target));
    EXPECT_FALSE(done) << source << " -> " << target;
  }
  // Revision, shown edition and source are all still those written by store_languages.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(project().edition().text(), "en");
  EXPECT_EQ(languages().source_language->text(), "ja");
}

TEST_F(ProjectSettings, DirectionAndModelAreCommittedAsGiven) {
  // The direction is committed as given and is not derived from the source language, which is the
  // default one here.
  auto rtl = rt_.block_on(project().set_reading_direction(true));
  ASSERT_TRUE(rtl) << rtl.error().display();
  EXPECT_TRUE(advanced(*rtl));
  EXPECT_TRUE(pipeline::tier::right_to_left(project().snapshot()));
  auto ltr = rt_.block_on(project().set_reading_direction(false));
  ASSERT_TRUE(ltr) << ltr.error().display();
  EXPECT_FALSE(pipeline::tier::right_to_left(project().snapshot()));
  // Setting the value it already has succeeds without advancing the revision.
  auto same = rt_.block_on(project().set_reading_direction(false));
  ASSERT_TRUE(same);
  EXPECT_FALSE(advanced(*same));

  auto model = rt_.block_on(project().set_model(" m1 "));
  ASSERT_TRUE(model) << model.error().display();
  // The padded name is stored untouched. check_model only refuses blank names; it does not trim
  // the one it accepts.
  EXPECT_EQ(pipeline::tier::project_model(project().snapshot()), " m1 ");

  // Notes have no setter of their own here. They go through the generic setting_patch and commit
  // path.
  const pipeline::context::TranslatorNotes notes{"Short lines"};
  auto patch = setting_patch(project().snapshot(), notes);
  ASSERT_TRUE(patch);
  ASSERT_TRUE(rt_.block_on(project().commit(*std::move(patch))));
  EXPECT_EQ(pipeline::tier::translator_notes(project().snapshot()), "Short lines");
  // None of the setting commits in this test is recorded as an undo step by the project itself.
  EXPECT_TRUE(project().undo_steps().empty());
}

}  // namespace
}  // namespace tovana::app
