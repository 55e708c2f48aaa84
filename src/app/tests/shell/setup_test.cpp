// The setup step: the managed state in its order, the window made, shown and focused between the
// two start-up tasks, each failure's message, and the close that stops every job.

#include "app/shell/setup.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/job.hpp"
#include "app/jobs/font_fetch.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/lettering_font.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/pending_import.hpp"
#include "app/project/current_project.hpp"
#include "app/shell/context.hpp"
#include "app/shell/host_window.hpp"
#include "runtime/runtime.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace tovana::app {
namespace {

using Steps = std::vector<std::string>;

// Records each window call by name in the shared steps list and fails the call whose name equals
// fail_at. Tests can then see both the order of the calls and where setup stopped.
class ScriptedWindow final : public MainWindow {
 public:
  explicit ScriptedWindow(Steps& steps) : steps_(steps) {}

  tl::expected<void, Error> create(const WindowConfig& entry) override {
    return step("create " + entry.label);
  }
  tl::expected<void, Error> show() override { return step("show"); }
  tl::expected<void, Error> focus() override { return step("focus"); }

  std::string fail_at;  // the step that fails, "create main" say

 private:
  tl::expected<void, Error> step(std::string name) {
    steps_.push_back(name);
    if (name == fail_at) return tl::make_unexpected(Error("the window system said no"));
    return {};
  }
  // Refers to the fixture's list, so the window must not outlive the fixture.
  Steps& steps_;
};

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : app_(std::make_shared<AppHandle>(rt_)) {
    window_ = std::make_shared<ScriptedWindow>(steps_);
    parts_.window = window_;
    // Puts the library under the temporary folder; the first test checks the root it makes there.
    parts_.library = [this] { return ProjectLibrary::make_in(dir_ / "Documents"); };
    // No font folder by default, so setup does not look at the user's data folder.
    parts_.font_folder = [] { return std::optional<std::filesystem::path>(); };
    // Both start-up tasks only record their names, so the tests see where they run relative to the
    // window steps.
    parts_.tasks.font_set_refresh = [this](runtime::Runtime&, renderer::Renderer) {
      steps_.push_back("font set refresh");
    };
    parts_.tasks.startup = [this](std::shared_ptr<AppHandle> app) {
      // The start-up task must receive the same handle that was given to setup.
      EXPECT_EQ(app, app_);
      steps_.push_back("start-up task");
    };
  }

  // The types of the managed state, in the order they were registered.
  std::vector<std::type_index> registered() const { return app_->state().order(); }

  // Declared before app_, which is built from it. Members are built in declaration order, so this
  // must stay above app_.
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  storage::testing::TempDir dir_;
  std::shared_ptr<AppHandle> app_;
  Steps steps_;
  std::shared_ptr<ScriptedWindow> window_;
  SetupParts parts_;
};

TEST_F(SetupTest, RegistersTheStateInOrderThenMakesTheWindowBetweenTheTasks) {
  ASSERT_TRUE(setup(app_, generate_context(), parts_));
  const std::vector<std::type_index> expected = {typeid(CurrentProject),   typeid(ProjectLibrary),
                                                 typeid(Processing),       typeid(CanvasChannel),
                                                 typeid(JobChannel),       typeid(ProjectChannel),
                                                 typeid(Initialization),   typeid(PendingImport),
                                                 typeid(desktop::Desktop), typeid(LetteringFont)};
  EXPECT_EQ(registered(), expected);
  // The lettering font is fetched through the account, which the start-up task sets up later.
  auto ensured = rt_.block_on(app_->state().get<LetteringFont>()->ensure(nullptr, "ko"));
  // The ensure fails with fonts::kNotSetUp because no account exists yet.
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().display(), fonts::kNotSetUp);
  // The font refresh runs first, then the window is created, shown and focused, and only then does
  // the start-up task run.
  EXPECT_EQ(steps_, (Steps{"font set refresh", "create main", "show", "focus", "start-up task"}));
  EXPECT_TRUE(app_->state().get<Processing>()->idle());
  EXPECT_FALSE(app_->state().get<Initialization>()->is_complete());
  EXPECT_TRUE(app_->state().get<PendingImport>()->pages_snapshot().empty());
  EXPECT_FALSE(app_->state().get<JobChannel>()->has_channel());
  EXPECT_EQ(app_->state().get<ProjectLibrary>()->root(), dir_ / "Documents" / "Tovana");
}

TEST_F(SetupTest, TheFontFolderIsFontsInTheDataFolderOrNone) {
  std::optional<std::filesystem::path> given;
  // Uses the real default so the XDG_DATA_HOME lookup runs. The desktop maker only records the
  // folder it was given.
  parts_.font_folder = &SetupParts::default_font_folder;
  parts_.desktop = [&given](std::optional<std::filesystem::path> folder) {
    given = folder;
    return desktop::Desktop::create(std::nullopt);
  };
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved_data = data ? data : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ASSERT_TRUE(register_managed_state(*app_, parts_));
  EXPECT_EQ(given, dir_ / "data" / "dev.tovana.desktop" / "fonts");
  // The environment is put back, or removed if it was unset, so later tests see the old values.
  if (data)
    ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(SetupParts::default_font_folder(), std::nullopt);
  // HOME is restored only if it was set before.
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SetupTest, TheLibraryFailingEndsTheStepWithWhatCameBefore) {
  parts_.library = [] {
    return tl::expected<ProjectLibrary, Error>(
        tl::make_unexpected(Error("the Documents directory is unavailable")));
  };
  auto ran = setup(app_, generate_context(), parts_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "the Documents directory is unavailable");
  // Only CurrentProject was registered before the library failed. It stays registered, and neither
  // the window nor any task ran.
  EXPECT_EQ(registered(), std::vector<std::type_index>{typeid(CurrentProject)});
  EXPECT_TRUE(steps_.empty());
}

TEST_F(SetupTest, TheCanvasFailingEndsTheStepBeforeAnyTask) {
  parts_.desktop = [](std::optional<std::filesystem::path>) {
    return DesktopMaker::result_type(tl::make_unexpected(desktop::Error::message("no renderer")));
  };
  auto ran = setup(app_, generate_context(), parts_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "no renderer");
  // Eight types come before the desktop in the order above. The failing desktop maker left exactly
  // those eight, registered no Desktop, and stopped even the font refresh.
  EXPECT_EQ(registered().size(), 8u);
  EXPECT_EQ(app_->state().get<desktop::Desktop>(), nullptr);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(SetupTest, WindowFailuresEndTheStepWithTheirMessages) {
  struct Case {
    std::string fail_at;
    std::string error;
    Steps steps;
  };
  // Each failure keeps the steps up to and including the failing one, never reaches the start-up
  // task, and names the failing window step in its message.
  const std::vector<Case> cases = {
      {"create main",
       "failed to create the main window: the window system said no",
       {"font set refresh", "create main"}},
      {"show",
       "failed to show the main window: the window system said no",
       {"font set refresh", "create main", "show"}},
      {"focus",
       "failed to focus the main window: the window system said no",
       {"font set refresh", "create main", "show", "focus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    // A fresh handle per case, so each setup starts with no registered state. app_ is updated too,
    // because the start-up task compares its argument with it.
    auto app = std::make_shared<AppHandle>(rt_);
    app_ = app;
    steps_.clear();
    window_->fail_at = c.fail_at;
    auto ran = setup(app, generate_context(), parts_);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), c.error);
    EXPECT_EQ(steps_, c.steps);
  }
}

TEST_F(SetupTest, WithoutAMainEntryNoWindowIsMade) {
  // The only window is labelled Main, and labels match by exact case, so no main entry is found.
  Context context;
  context.windows.push_back(WindowConfig{.label = "Main",
                                         .url = "index.html",
                                         .width = 0,
                                         .height = 0,
                                         .min_width = 0,
                                         .min_height = 0});
  auto ran = setup(app_, context, parts_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "the configuration of the main window is unavailable");
  // The refresh already ran, so the window configuration is looked up only when the window is
  // about to be made.
  EXPECT_EQ(steps_, Steps{"font set refresh"});
}

TEST(WindowEvent, ACloseStopsEveryJobAndEmptiesBothTables) {
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  AppHandle app(rt);
  auto processing = std::make_shared<Processing>();
  app.state().manage(processing);
  const JobId first = JobId::make(), second = JobId::make();
  pipeline::StopToken first_stop, second_stop;
  // The close request and the destroyed event are each checked with the same two jobs, which are
  // added again in every round.
  for (WindowEvent event : {WindowEvent::kCloseRequested, WindowEvent::kDestroyed}) {
    ASSERT_TRUE(processing->add_running(first, first_stop));
    ASSERT_TRUE(processing->add_running(second, second_stop));
    processing->put_job(Job(first));
    processing->put_job(Job(second));

    // Any other event leaves the running jobs and the job table alone.
    on_window_event(app, WindowEvent::kOther);
    EXPECT_FALSE(first_stop.stopped());
    EXPECT_EQ(processing->job_count(), 2u);

    on_window_event(app, event);
    EXPECT_TRUE(first_stop.stopped());
    EXPECT_TRUE(second_stop.stopped());
    EXPECT_TRUE(processing->idle());
    EXPECT_EQ(processing->job_count(), 0u);
    EXPECT_FALSE(processing->job(first));
    // New tokens, so the next round starts with unstopped ones.
    first_stop = pipeline::StopToken();
    second_stop = pipeline::StopToken();
  }
}

TEST(HostWindow, ShowsTheHostsPageAndBringsItForwardOnlyOnceRunning) {
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  std::vector<std::string> opened;
  // The opener records each address instead of opening a page.
  HostWindow window(
      rt, [](Call call) { call.responder->reject("none"); },
      [&opened](const std::string& url, const std::optional<WindowState>&) {
        opened.push_back(url);
        return tl::expected<void, Error>();
      },
      std::nullopt);
  // Before create, bring_forward opens nothing and show fails.
  window.bring_forward();
  EXPECT_FALSE(window.show());
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(window.create(WindowConfig{.label = "main",
                                         .url = "index.html",
                                         .width = 0,
                                         .height = 0,
                                         .min_width = 0,
                                         .min_height = 0}));
  ASSERT_TRUE(window.show());
  ASSERT_TRUE(window.focus());
  window.bring_forward();
  // After create, exactly two opens happened, and both used the same page address.
  ASSERT_EQ(opened.size(), 2u);
  // The page is served from the loopback address and carries a token in its query.
  EXPECT_EQ(opened[0].rfind("http://127.0.0.1:", 0), 0u) << opened[0];
  EXPECT_NE(opened[0].find("token="), std::string::npos);
  EXPECT_EQ(opened[1], opened[0]);
  // After close, bring_forward opens nothing more.
  window.close();
  window.bring_forward();
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace tovana::app
