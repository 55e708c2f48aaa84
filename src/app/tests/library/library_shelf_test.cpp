// The shelf of a real library: the statistics of a project, remembering a closing project,
// stamping openings, and the project list with its order, its use of fresh caches and its
// reopening of stale projects.

#include "app/library/list_projects.hpp"
#include "app/library/project_library.hpp"
#include "app/library/shelf.hpp"
#include "app/project/current_project.hpp"
#include "app/tests/warnings.hpp"

#include "pipeline/context/context.hpp"
#include "pipeline/run/blocked.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
using scene::EntityId;

// Used only with literals that create accepts; its result is dereferenced without a check.
scene::LanguageTag tag(const char* text) {
  return *scene::LanguageTag::create(text);
}

// Each test gets its own temporary folder, runtime, library and warning capture. Members are built
// in declaration order, so dir_ exists before the constructor body makes the library inside it,
// and warnings_, declared last, is torn down first.
class LibraryShelfTest : public ::testing::Test {
 protected:
  LibraryShelfTest() {
    // The library is made inside a Documents folder of the temporary directory; a failure is
    // reported through the expectation's message.
    auto made = ProjectLibrary::make_in(dir_ / "Documents");
    EXPECT_TRUE(made.has_value()) << made.error().display();
    library_.emplace(*std::move(made));
  }

  const ProjectLibrary& library() const { return *library_; }
  // Builds the folder a name resolves to without trimming or checking it, so callers pass names
  // already in their resolved form, such as "Vol 1".
  fs::path folder(const std::string& name) const { return library().root() / (name + ".tovana"); }

  Project create(const std::string& name) {
    auto made = rt_.block_on(library().create(name));
    if (!made) ADD_FAILURE() << made.error().display();
    return *std::move(made);
  }
  tl::expected<Project, Error> open(const std::string& name) {
    return rt_.block_on(library().open(name));
  }
  // Commits one edit, as the pipeline's detection when `detected`.
  void change(Project& project, const std::function<void(scene::Edit&)>& body,
              bool detected = false) {
    // Each call starts from the current snapshot and commits exactly one patch, so successive
    // calls stack on each other.
    const scene::Snapshot now = project.snapshot();
    // A detected edit is made under a generation whose producer is the pipeline's detection stage;
    // otherwise a plain edit is used. add_line uses the detected form for its text layers.
    scene::Edit edit = detected ? now.edit_as(scene::Generation{
                                      *scene::ProducerId::create("dev.tovana.pipeline.detection"),
                                      std::string("tovana"), std::nullopt})
                                : now.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    // An ASSERT here, as inside body, ends only this helper and not the calling test; gtest still
    // records the failure.
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    auto done = rt_.block_on(project.commit(*std::move(patch)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  EntityId add_page(Project& project) {
    // The fresh id only initialises the variable; the lambda overwrites it with the id add_page
    // returns, and value() throws if the page could not be added.
    EntityId page = EntityId::create();
    change(project, [&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{}).value();
    });
    return page;
  }
  // A read line of `edition` on the page, translated when `translation` is given.
  void add_line(Project& project, const EntityId& page, const char* edition,
                std::optional<std::string> translation) {
    // Adds a fixed source text, then a text layer in the edition bound to that content. A
    // translation is set on the layer only when one is given, and the whole change is committed as
    // detection.
    change(
        project,
        [&](scene::Edit& edit) {
          const EntityId content = edit.add_text_content(page, scene::Position::Last{}).value();
          scene::SourceText text;
          text.text.value = "こんにちは";
          ASSERT_TRUE(edit.set(content, text));
          const EntityId layer = edit.add_text_layer(page, tag(edition), scene::Position::Last{},
                                                     content, scene::TextLayout{})
                                     .value();
          if (translation) {
            scene::Translation t;
            t.text.value = *translation;
            ASSERT_TRUE(edit.set(layer, t));
          }
        },
        true);
  }
  void detect(Project& project, const EntityId& page) {
    change(project, [&](scene::Edit& edit) {
      // Gives the page an asset in the text-mask role and no text layers;
      // StatisticsOfAWorkedProject counts such a page as done in every edition.
      const std::vector<std::uint8_t> mask(16, 0);
      ASSERT_TRUE(edit.set_asset(page, *scene::AssetRole::create("text-mask"),
                                 scene::AssetInput::create(mask, "image/png", {})));
    });
  }
  // A project of `pages` empty pages, closed through the library.
  void make_project(const std::string& name, int pages = 1) {
    // The project is handed to remember, which stores its summary and releases the folder, so
    // later opens and listings find it closed.
    Project project = create(name);
    for (int i = 0; i < pages; ++i)
      add_page(project);
    library().remember(std::move(project));
  }
  // Gives every state file of the project this modification time, in seconds.
  void state_time(const std::string& name, time_t seconds) {
    // A project may not have written both state files yet, so missing ones are skipped. utimensat
    // sets both access and modification time to whole seconds, which the summaries report in
    // milliseconds: 1767225600 becomes 1767225600000.
    for (const char* file : {"state-a.tvn", "state-b.tvn"}) {
      const fs::path path = folder(name) / file;
      if (!fs::exists(path)) continue;
      struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
  void stamp_opened(const std::string& name, shelf::Millis opened) {
    shelf::Summary summary = shelf::read(folder(name));
    summary.opened = opened;
    shelf::write(folder(name), summary);
  }
  // A null open_project lists every project from disk; a failure is recorded and yields an empty
  // list so the test can go on.
  std::vector<ProjectSummary> list(const Project* open_project = nullptr) {
    auto listed = rt_.block_on(library().list(open_project));
    if (!listed) ADD_FAILURE() << listed.error().display();
    return listed.value_or(std::vector<ProjectSummary>());
  }
  static std::vector<std::string> names(const std::vector<ProjectSummary>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e.name);
    return out;
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<ProjectLibrary> library_;
  testing::CaptureWarnings warnings_;
};

TEST_F(LibraryShelfTest, StatisticsOfAWorkedProject) {
  Project project = create("Vol 1");
  scene::Project languages;
  // fr is listed first, and the statistics name it as the target language; done below equals the
  // fr count, 2, not the en count.
  languages.editions = {tag("fr"), tag("en")};
  pipeline::context::Story story;
  story.glossary = "pirates";
  change(project, [&](scene::Edit& edit) {
    ASSERT_TRUE(edit.set_project(languages));
    ASSERT_TRUE(edit.set_project(
        pipeline::context::ProjectContext{pipeline::context::story_component(story)}));
    ASSERT_TRUE(edit.set_project(pipeline::webtoon::Webtoon{800, {{"a.png", 1200}}, {1200}}));
  });
  const EntityId translated = add_page(project);
  // The fr line is translated and the en one is not, so this page counts for fr only.
  add_line(project, translated, "fr", "Bonjour");
  add_line(project, translated, "en", std::nullopt);
  // Detected and found without text: done in every edition.
  const EntityId empty = add_page(project);
  detect(project, empty);
  // Refused by the content check, not translated.
  const EntityId refused = add_page(project);
  add_line(project, refused, "fr", std::nullopt);
  change(project, [&](scene::Edit& edit) {
    ASSERT_TRUE(edit.set(refused, pipeline::blocked::ContentBlocked{"violence", true}));
  });
  // Never processed.
  add_page(project);

  auto stats = shelf::stats(project.snapshot(), folder("Vol 1"));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->pages, 4u);
  EXPECT_EQ(stats->done, 2u);
  EXPECT_EQ(stats->blocked, 1u);
  EXPECT_EQ(stats->target_lang, "fr");
  // Trace: fr counts the translated page and the page detected without text, 2; en counts only the
  // latter, 1, because its line on the first page has no translation. The blocked page and the
  // untouched one count in neither.
  EXPECT_EQ(stats->editions, (std::vector<shelf::EditionStats>{{"fr", 2}, {"en", 1}}));
  EXPECT_EQ(stats->glossary, std::string("pirates"));
  EXPECT_EQ(stats->bytes, shelf::folder_bytes(folder("Vol 1")));
  EXPECT_GT(stats->bytes, 0u);
  EXPECT_EQ(stats->cover_page, translated);
  EXPECT_TRUE(stats->webtoon);

  // A project without pages, editions or story.
  Project bare = create("Bare");
  auto none = shelf::stats(bare.snapshot(), folder("Bare"));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none->pages, 0u);
  // With no editions, the target language falls back to en and the edition list is empty.
  EXPECT_EQ(none->target_lang, "en");
  EXPECT_TRUE(none->editions.empty());
  EXPECT_FALSE(none->glossary.has_value());
  EXPECT_FALSE(none->cover_page.has_value());
  EXPECT_FALSE(none->webtoon);
}

TEST_F(LibraryShelfTest, RememberStoresTheStatisticsAndFreesTheFolder) {
  Project project = create("Vol 1");
  const EntityId page = add_page(project);
  // mark_opened trims the name, so this stamps the opening time in Vol 1's summary. With no
  // statistics stored yet, fresh finds nothing usable.
  library().mark_opened(" Vol 1 ");
  const shelf::Millis opened = shelf::read(folder("Vol 1")).opened;
  EXPECT_GT(opened, 0u);
  EXPECT_EQ(shelf::fresh(folder("Vol 1")), std::nullopt);  // stamped only

  // remember stores the statistics beside the stamp without touching the opening time, and
  // releases the folder's lock.
  library().remember(std::move(project));
  const auto cached = shelf::fresh(folder("Vol 1"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->pages, 1u);
  EXPECT_EQ(cached->cover_page, page);
  EXPECT_EQ(shelf::read(folder("Vol 1")).opened, opened);
  EXPECT_TRUE(open("Vol 1").has_value());  // the lock went with the project

  // An invalid name stamps nothing and says nothing.
  library().mark_opened("a:b");
  EXPECT_FALSE(fs::exists(library().root() / "a:b.tovana"));
  EXPECT_TRUE(warnings_.events().empty());
}

TEST_F(LibraryShelfTest, ListsByLastUseThenByLowerCasedName) {
  for (const char* name : {"Beta", "alpha", "Ärmel", "ärger", "Gamma", "Delta"})
    make_project(name);
  // Four projects tie on their state time, so their order comes from the lower-cased name: alpha,
  // then ärger before ärmel. Without lower-casing, the UTF-8 bytes of Ä sort before those of ä,
  // and Ärmel would come first.
  for (const char* name : {"Beta", "alpha", "Ärmel", "ärger"})
    state_time(name, 1767225600);
  state_time("Gamma", 1767225660);
  // Opened last, changed long ago.
  state_time("Delta", 1767225000);
  // A folder under another case of the extension is not opened by its name: not listed.
  fs::rename(folder("Beta"), library().root() / "Beta.TOVANA");
  // An empty folder under the right name has no state file, so it is no project either, and Beta
  // drops out of the list.
  fs::create_directory(folder("Beta"));

  // Before any stamp, last use is the state time alone: Gamma at 1767225660 leads and Delta at
  // 1767225000 trails.
  const auto first = list();
  // The stamp is later than Gamma's 1767225660000, so Delta moves to the front. Last use is the
  // later of the opening stamp and the state time, which is also what opened reports for the
  // unstamped projects.
  stamp_opened("Delta", 1767225700000);
  const auto entries = list();
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"Delta", "Gamma", "alpha", "ärger", "Ärmel"}));
  EXPECT_EQ(entries[0].opened, 1767225700000u);
  EXPECT_EQ(entries[1].opened, 1767225660000u);
  EXPECT_EQ(entries[2].opened, 1767225600000u);
  EXPECT_EQ(entries[2].pages, 1u);
  EXPECT_EQ(entries[2].created, shelf::created(folder("alpha")));
  EXPECT_EQ(names(first), (std::vector<std::string>{"Gamma", "alpha", "ärger", "Ärmel", "Delta"}));

  // A project opened yesterday but processed a minute ago sorts by the processing.
  state_time("ärger", 1767225800);
  // 1767225800 seconds is after Delta's stamp of 1767225700000 milliseconds, so ärger now leads.
  EXPECT_EQ(names(list()).front(), "ärger");
  EXPECT_TRUE(warnings_.events().empty());
}

TEST_F(LibraryShelfTest, AStaleProjectIsReopenedOnceAndThenReadFromItsCache) {
  make_project("Vol 1", 2);
  make_project("Vol 2");
  // Written after its summary was stored (another copy of the program, say).
  state_time("Vol 1", 1767225600);
  // A state time later than the one recorded in the summary makes the summary stale.
  EXPECT_EQ(shelf::fresh(folder("Vol 1")), std::nullopt);

  // Listing reopens the stale project, recomputes its statistics and rewrites the summary in
  // version 3 with the new state time in milliseconds.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"Vol 2", "Vol 1"}));
  const auto refreshed = shelf::read(folder("Vol 1"));
  EXPECT_EQ(refreshed.version, 3u);
  EXPECT_EQ(refreshed.state_modified, 1767225600000u);
  EXPECT_EQ(refreshed.stats->pages, 2u);

  // Both are fresh now: listing opens neither, which it could not while their folders are locked.
  auto held_1 = open("Vol 1");
  auto held_2 = open("Vol 2");
  ASSERT_TRUE(held_1.has_value() && held_2.has_value());
  const auto cached = list();
  EXPECT_EQ(names(cached), (std::vector<std::string>{"Vol 2", "Vol 1"}));
  EXPECT_EQ(cached[1].pages, 2u);
  EXPECT_TRUE(warnings_.events().empty());

  // A stale project that cannot be opened is left out, with a warning; the rest is listed.
  state_time("Vol 1", 1767225660);
  EXPECT_EQ(names(list()), (std::vector<std::string>{"Vol 2"}));
  const auto events = warnings_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not read a project");
  EXPECT_EQ(events[0].name, "Vol 1");
  // The warning carries the open error with the folder path, the same text open reports for a held
  // lock.
  EXPECT_EQ(events[0].error,
            "failed to open " + folder("Vol 1").string() + ": project is already open for writing");
}

TEST_F(LibraryShelfTest, OlderAndDamagedSummariesAreRecomputed) {
  make_project("Old", 3);
  make_project("Damaged", 2);
  // Version 2 keeps its opening time through the rewrite.
  auto old = shelf::read(folder("Old"));
  old.version = 2;
  old.opened = 1234;
  shelf::write(folder("Old"), old);
  // Without state_modified nothing of it can be read: its opening time is lost.
  std::ofstream(folder("Damaged") / "summary.json")
      << R"({"version":3,"opened":99,"stats":{"pages":7,"done":0,"blocked":0,)"
         R"("target_lang":"en","bytes":1}})";

  // Listing recomputes both summaries: Old's three pages are confirmed, and the seven pages
  // Damaged claimed are replaced by the two it has.
  const auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  const auto rewritten = shelf::read(folder("Old"));
  EXPECT_EQ(rewritten.version, 3u);
  EXPECT_EQ(rewritten.opened, 1234u);
  EXPECT_EQ(rewritten.stats->pages, 3u);
  const auto repaired = shelf::read(folder("Damaged"));
  EXPECT_EQ(repaired.version, 3u);
  EXPECT_EQ(repaired.opened, 0u);
  EXPECT_EQ(repaired.stats->pages, 2u);
  for (const auto& e : entries)
    EXPECT_EQ(e.pages, e.name == "Old" ? 3u : 2u);
}

TEST_F(LibraryShelfTest, TheOpenProjectIsSummarisedFromItsSnapshot) {
  make_project("Vol 1", 1);
  // Opening takes the folder's lock, so the listing below cannot reopen Vol 1 and has to summarise
  // it from the project in the slot.
  Project project = *open("Vol 1");
  add_page(project);
  const auto before = shelf::read(folder("Vol 1"));

  CurrentProject current;
  {
    // The guard is dropped at the end of this block, which leaves the slot unlocked with the
    // project in it for list_projects.
    auto guard = current.try_lock();
    ASSERT_TRUE(guard.has_value());
    guard->slot().emplace(std::move(project));
  }
  auto listed = rt_.block_on(list_projects(library(), current));
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  // One page from make_project plus the one added after opening, while the summary on disk still
  // holds the earlier statistics.
  EXPECT_EQ((*listed)[0].pages, 2u);
  // Not stored: that happens when it is closed.
  EXPECT_EQ(shelf::read(folder("Vol 1")), before);
  EXPECT_TRUE(warnings_.events().empty());
  // The slot is free again.
  EXPECT_TRUE(current.try_lock().has_value());
}

TEST_F(LibraryShelfTest, AnEmptyOrMissingLibrary) {
  EXPECT_TRUE(list().empty());
  fs::remove_all(library().root());
  // Once the root is gone, listing fails, and the path it tried to read heads the error chain.
  auto listed = rt_.block_on(library().list(nullptr));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().chain().front(), "failed to read " + library().root().string());
}

}  // namespace
}  // namespace tovana::app
