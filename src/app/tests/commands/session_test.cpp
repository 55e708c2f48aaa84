// The project session over a library in a temporary folder: what opening, closing and renaming
// do to the running jobs, the folder locks and the interface's channels, and the page commands.

#include "app/commands/lifecycle/session.hpp"
#include "app/commands/processing/processing_commands.hpp"
#include "app/tests/commands/job_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovana::app {
namespace {

using testing::Json;

class Session : public testing::JobFixture {
 protected:
  // A project in the library, closed.
  void make_closed(const std::string& name) {
    auto created = rt_.block_on(library().create(name));
    ASSERT_TRUE(created) << created.error().display();
  }
  // Starts a job over the open project whose stages take a while.
  JobId start_slow_job() {
    processors_->delay = std::chrono::milliseconds(200);
    auto started =
        start(JobStart(pipeline::scope::Project(), pipeline::request::Operation::Full()));
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    return *started;
  }
};

TEST_F(Session, CloseWithNothingOpenStillClearsTheCanvasAndSaysSo) {
  ASSERT_TRUE(run(lifecycle::close_project));
  EXPECT_EQ(session(), (std::vector<std::string>{"canvas", "null"}));
  auto project = run(lifecycle::get_project);
  ASSERT_TRUE(project);
  EXPECT_TRUE(project->is_null());
}

TEST_F(Session, OpeningAnotherProjectStopsTheJobAndReleasesTheFirst) {
  make_closed("B");
  open_new("A", 2);
  const JobId job = start_slow_job();
  const std::size_t before = session().size();

  ASSERT_TRUE(run(lifecycle::open_project, {"B"}));
  EXPECT_TRUE(processing_->idle());
  EXPECT_EQ(processing_->job_count(), 0u);
  EXPECT_EQ(project().name(), "B");
  EXPECT_EQ(fonts_ensured().back(), "en");
  const auto messages = session();
  ASSERT_EQ(messages.size(), before + 2);
  EXPECT_EQ(messages[before], "canvas");
  EXPECT_EQ(messages[before + 1], "B");

  // A's folder is free again once the stopped run lets go of its last snapshot: another opening
  // of it succeeds.
  std::optional<tl::expected<Project, Error>> again;
  for (int i = 0; i < 5000 && !(again && *again); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    again = rt_.block_on(library().open("A"));
  }
  EXPECT_TRUE(*again) << (*again ? std::string() : again->error().display());

  // The stopped task ended without a word; the job is unknown from now on.
  const auto records = this->records(job);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["state"], "running");
  auto stopped = run(processing::stop_job, {job.to_string()});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), fmt::format("job {} is not running", job.to_string()));
}

TEST_F(Session, OpeningTheOpenProjectFailsAndLeavesItOpen) {
  open_new("A", 1);
  auto opened = run(lifecycle::open_project, {"A"});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().display().find("project is already open for writing"), std::string::npos)
      << opened.error().display();
  EXPECT_EQ(project().name(), "A");
}

TEST_F(Session, AFailedFontDownloadDoesNotStopTheOpening) {
  make_closed("B");
  font_failure_ = "font download failed";
  ASSERT_TRUE(run(lifecycle::open_project, {"B"}));
  EXPECT_EQ(project().name(), "B");
  EXPECT_EQ(session(), (std::vector<std::string>{"canvas", "B"}));
}

TEST_F(Session, RenamingTheOpenProject) {
  make_closed("Taken");
  open_new("A", 1);
  {
    // Refused while a job runs: nothing changes.
    const JobId job = start_slow_job();
    auto refused = run(lifecycle::rename_project, {"A", "C"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "a project cannot be renamed while it is translating");
    EXPECT_EQ(project().name(), "A");
    EXPECT_FALSE(processing_->idle());
    ASSERT_TRUE(run(processing::stop_job, {job.to_string()}));
    ASSERT_TRUE(wait_end(job));
  }
  // A taken name: the library's error, and the project open again under its old name.
  auto taken = run(lifecycle::rename_project, {"A", "Taken"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "a project named \"Taken\" already exists");
  EXPECT_EQ(project().name(), "A");

  auto renamed = run(lifecycle::rename_project, {"A", "  D "});
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(*renamed, "D");
  EXPECT_EQ(project().name(), "D");
  EXPECT_EQ(session().back(), "D");
}

TEST_F(Session, RenamingAClosedProjectLeavesTheOpenOneAlone) {
  make_closed("B");
  open_new("A", 1);
  const std::size_t before = session().size();
  auto renamed = run(lifecycle::rename_project, {"B", "E"});
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(*renamed, "E");
  EXPECT_EQ(project().name(), "A");
  EXPECT_EQ(session().size(), before);
}

TEST_F(Session, DeletingTheOpenProjectClosesItFirst) {
  open_new("A", 1);
  start_slow_job();
  ASSERT_TRUE(run(lifecycle::delete_project, {"A"}));
  EXPECT_FALSE(open());
  EXPECT_TRUE(processing_->idle());
  EXPECT_EQ(session().back(), "null");
  auto folder = run(lifecycle::project_folder, {"A"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "project \"A\" does not exist");
  wait_idle();
}

TEST_F(Session, ReadsOfTheOpenProject) {
  EXPECT_TRUE(run(lifecycle::get_page)->is_null());
  EXPECT_EQ(run(lifecycle::get_pages).error().display(), "no project is open");
  EXPECT_EQ(run(lifecycle::select_page, {scene::EntityId::create().to_string()}).error().display(),
            "no project is open");

  open_new("Empty", 0);
  EXPECT_TRUE(run(lifecycle::get_page)->is_null());
  EXPECT_EQ(*run(lifecycle::get_pages), Json::array());

  const auto pages = open_new("A", 2);
  auto list = run(lifecycle::get_pages);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  auto page = run(lifecycle::get_page);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ((*page)["id"], pages[0].to_string());
  auto folder = run(lifecycle::project_folder, {"A"});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, library().path("A")->string());
}

TEST_F(Session, SelectingAPage) {
  const auto pages = open_new("A", 3);
  const std::size_t before = session().size();
  auto selected = run(lifecycle::select_page, {pages[1].to_string()});
  ASSERT_TRUE(selected) << selected.error().display();
  EXPECT_EQ((*selected)["project"]["active_page"], pages[1].to_string());
  EXPECT_EQ((*selected)["page"]["id"], pages[1].to_string());
  EXPECT_EQ(session().size(), before + 1);
  EXPECT_EQ(session().back(), "canvas");

  // A page that is not in the project: the scene's error, and the active page stays.
  auto missing = run(lifecycle::select_page, {scene::EntityId::create().to_string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(project().active_page(), pages[1]);

  // A newer preparation overtakes this one while its page (not shown before) renders: answered,
  // not published.
  source_->on_render = [this] { desktop_->request_preparation(); };
  const std::size_t now = session().size();
  auto overtaken = run(lifecycle::select_page, {pages[2].to_string()});
  ASSERT_TRUE(overtaken) << overtaken.error().display();
  EXPECT_EQ((*overtaken)["page"]["id"], pages[2].to_string());
  EXPECT_EQ(session().size(), now);
}

TEST(LossyUtf8, ReplacesEachMalformedSequence) {
  EXPECT_EQ(lossy_utf8("/home/\xC3\xA9t\xFF/x"), "/home/\xC3\xA9t\xEF\xBF\xBD/x");
}

}  // namespace
}  // namespace tovana::app
