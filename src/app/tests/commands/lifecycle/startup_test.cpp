// The start-up task and the font-set refresh, against the stand-in service.
#include "app/jobs/startup.hpp"
#include "app/tests/channels.hpp"

#include "app/commands/lifecycle/lifecycle_commands.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/account_state.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "cloud/testing/stand_in.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/pipeline.hpp"
#include "renderer/frame/renderer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;
namespace trace = runtime::trace;
using cloud::testing::Reply;
using cloud::testing::StandIn;
using pipeline::stages::service::TovanaContext;

// The events of target tovana_app::app, with their `error` and `changed` fields.
class AppEvents : public trace::Sink {
 public:
  // One recorded event: its level, its message, and the values of its `error` and `changed`
  // fields, left empty when the event has none.
  struct Event {
    trace::Level level;
    std::string message, error, changed;
  };
  // Events of any other target are dropped before locking. If a field name repeats, the later
  // value overwrites the earlier one.
  void on_event(const trace::EventRecord& e) override {
    if (e.target != "tovana_app::app") return;
    Event copy{e.level, std::string(e.message), {}, {}};
    for (const auto& f : e.fields) {
      if (f.name == "error") copy.error = f.value;
      if (f.name == "changed") copy.changed = f.value;
    }
    // The lock covers only the append, because the sink may be called from runtime worker threads
    // while a test reads.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(copy));
  }
  // Returns a copy taken under the lock, so a caller can go through it while new events still
  // arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> warnings() const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.level == trace::Level::kWarn) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a fresh AppEvents through set_sinks for its lifetime and resets the sinks when
// destroyed. It cannot be copied, so the reset runs once. Tests create it just before the step
// they watch, so events from arranging the service are not counted.
class Capture {
 public:
  Capture() { trace::set_sinks({events_}, nullptr); }
  ~Capture() { trace::reset_sinks(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const AppEvents& operator*() const { return *events_; }
  const AppEvents* operator->() const { return events_.get(); }

 private:
  std::shared_ptr<AppEvents> events_ = std::make_shared<AppEvents>();
};

// Wraps a JoinHandle in a Task, so block_on can wait for a task that was started with spawn and
// yield its result.
template <class T>
runtime::Task<T> joined(runtime::JoinHandle<T> handle) {
  co_return co_await std::move(handle);
}

// Puts the synchronous with_font_folder inside a coroutine so the renderer is built on the runtime
// through block_on.
runtime::Task<tl::expected<renderer::Renderer, renderer::Error>> make_renderer(fs::path folder) {
  co_return renderer::Renderer::with_font_folder(std::move(folder));
}

// The built-in set with one descriptive field changed: a set the renderer does not have yet.
renderer::FontSet other_set() {
  renderer::FontSet set = *renderer::FontSet::builtin();
  // Only the license text of the first family changes, so the set compares unequal to the built-in
  // one while keeping the same families.
  set.families.front().license += " (revised)";
  return set;
}

class FontSetRefresh : public ::testing::Test {
 public:
  // ASSERT macros cannot be used in a constructor, so a failed build is only recorded, and each
  // test checks renderer_ before using it.
  FontSetRefresh() {
    auto made = rt_.block_on(make_renderer(fonts_));
    EXPECT_TRUE(made) << (made ? "" : made.error().full_text());
    if (made) renderer_.emplace(std::move(*made));
  }

  void refresh() { rt_.block_on(refresh_font_set(*renderer_, service_.url())); }
  // Scripts the one reply the service gives to a GET of /fonts/index.json.
  void serve(Reply reply) { service_.answer("GET", "/fonts/index.json", {std::move(reply)}); }

  // Declared first, so fonts_ can be derived from it, and it is destroyed after the renderer, the
  // service and the runtime.
  storage::testing::TempDir dir_;
  fs::path fonts_ = dir_ / "fonts";
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  StandIn service_;
  std::optional<renderer::Renderer> renderer_;
};

// Each case makes the refresh fail in a different way: a refused connection, an error status, and
// a body that parses as JSON but is not read as a font set.
TEST_F(FontSetRefresh, AnyFailureKeepsTheSetInUseWithOneWarning) {
  struct Case {
    const char* what;
    std::function<void(FontSetRefresh&)> arrange;
  };
  const std::vector<Case> cases = {
      {"unreachable", [](FontSetRefresh& t) { t.service_.refuse_connections(); }},
      {"status", [](FontSetRefresh& t) { t.serve(Reply::json(R"({"error":"down"})", 503)); }},
      {"not a set", [](FontSetRefresh& t) { t.serve(Reply::json(R"({"v":7,"families":[]})")); }},
  };
  ASSERT_TRUE(renderer_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    auto before = renderer_->font_set();
    // A new capture for each case, so each case must produce exactly one warning of its own.
    Capture events;
    refresh();
    auto warnings = events->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "font set not refreshed; the one kept is used");
    // Whatever the failure, the warning carries its cause in the error field.
    EXPECT_FALSE(warnings[0].error.empty());
    EXPECT_EQ(renderer_->font_set(), before);
    EXPECT_FALSE(fs::exists(fonts_ / "index.json"));
    // Without this, the connections refused in the first case would also be refused for the later
    // cases.
    service_.accept_connections();
  }
}

TEST_F(FontSetRefresh, AnIdenticalSetIsNeitherSavedNorHandedOver) {
  ASSERT_TRUE(renderer_);
  // The service answers with the same set the renderer starts with.
  serve(Reply::json(renderer::FontSet::builtin()->to_json()));
  auto before = renderer_->font_set();
  Capture events;
  refresh();
  EXPECT_EQ(service_.requests("GET", "/fonts/index.json").size(), 1u);
  EXPECT_FALSE(fs::exists(fonts_ / "index.json"));
  EXPECT_EQ(renderer_->font_set(), before);  // the very same object
  auto all = events->events();
  // One info event reports the refresh with changed=false, and its message names the service's
  // local address.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].level, trace::Level::kInfo);
  EXPECT_EQ(all[0].changed, "false");
  EXPECT_NE(all[0].message.find("127.0.0.1"), std::string::npos);
}

TEST_F(FontSetRefresh, ANewSetIsSavedAndHandedToTheRenderer) {
  ASSERT_TRUE(renderer_);
  const renderer::FontSet fresh = other_set();
  serve(Reply::json(fresh.to_json()));
  Capture events;
  refresh();
  ASSERT_TRUE(renderer_->font_set());
  // Both the renderer's set and the set held by its fonts are replaced.
  EXPECT_EQ(*renderer_->font_set(), fresh);
  EXPECT_EQ(*renderer_->fonts()->set(), fresh);
  auto saved = renderer::FontSet::saved(fonts_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, fresh);
  // The save leaves no partial file behind once it finishes.
  EXPECT_FALSE(fs::exists(fonts_ / "index.json.partial"));
  auto all = events->events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].changed, "true");
  EXPECT_TRUE(events->warnings().empty());

  // A renderer started from that folder now begins with the saved set.
  auto again = rt_.block_on(make_renderer(fonts_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->font_set(), fresh);
}

TEST_F(FontSetRefresh, AFailedSaveLeavesTheRendererAlone) {
  ASSERT_TRUE(renderer_);
  // A plain file at the fonts folder's path, so the folder cannot be created and the save fails.
  std::ofstream(fonts_.string()) << "a file where the folder should be";
  serve(Reply::json(other_set().to_json()));
  auto before = renderer_->font_set();
  Capture events;
  refresh();
  ASSERT_EQ(events->warnings().size(), 1u);
  // The failed save leaves the set in use, so a new set is handed to the renderer only after it
  // has been saved.
  EXPECT_EQ(renderer_->font_set(), before);
}

TEST(InitializationTest, WakesEveryWaiterOnceAndStaysComplete) {
  runtime::Runtime rt{runtime::RuntimeOptions::small()};
  auto init = std::make_shared<Initialization>();
  EXPECT_FALSE(init->is_complete());
  // The Initialization is passed as a parameter rather than captured, so the coroutine frame holds
  // its own shared_ptr while it is suspended.
  auto waiter = [](std::shared_ptr<Initialization> i) -> runtime::Task<bool> {
    auto waited = co_await i->wait();
    // A waiter counts as woken only if the wait succeeded and the state already reads as complete.
    co_return waited.has_value() && i->is_complete();
  };
  auto first = rt.spawn(waiter(init));
  auto second = rt.spawn(waiter(init));
  init->complete();
  EXPECT_TRUE(rt.block_on(joined(std::move(first))));
  EXPECT_TRUE(rt.block_on(joined(std::move(second))));
  // A second complete() leaves the state complete and wakes nothing new.
  init->complete();
  EXPECT_TRUE(init->is_complete());
  // A later waiter returns at once.
  EXPECT_TRUE(rt.block_on(waiter(init)));
}

// A token store whose reads fail, as an unreadable saved sign-in does.
class BrokenStore final : public cloud::token::Store {
 public:
  // Every read fails with a `locked` error, and a start-up test checks that this text reaches the
  // warning. Writes and removals succeed.
  tl::expected<cloud::token::MaybeToken, cloud::Error> get() override {
    return tl::make_unexpected(cloud::Error{"locked"});
  }
  tl::expected<void, cloud::Error> set(std::string_view) override { return {}; }
  tl::expected<void, cloud::Error> remove() override { return {}; }
};

class StartupTask : public ::testing::Test {
 protected:
  // Sets process-wide environment: the data folder lies inside the temp directory, and the
  // detector variable is cleared so that the detector path comes from the resources folder.
  StartupTask() : app_(std::make_shared<AppHandle>(rt_)) {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::unsetenv("TOVANA_DETECTOR_MODEL");
    // The same current_ and init_ the tests inspect are the ones managed here, so their state
    // after start-up can be checked.
    app_->state().manage(current_);
    app_->state().manage(init_);
    app_->state().manage(std::make_shared<CanvasChannel>());
    app_->state().manage(std::make_shared<JobChannel>());
    app_->state().manage(std::make_shared<ProjectChannel>());
    app_->state().manage(std::make_shared<Processing>());
    auto make =
        []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
      co_return desktop::Desktop::create(std::nullopt);
    };
    auto made = rt_.block_on(make());
    EXPECT_TRUE(made) << (made ? "" : made.error().full_text());
    if (made) {
      desktop_ = *made;
      app_->state().manage(desktop_);
    }
    // The options point start-up at this service, at an empty token store, and at paths inside the
    // temp directory.
    options_.base = service_.url();
    options_.tokens = std::make_shared<cloud::token::MemoryStore>();
    options_.legacy = dir_ / "legacy-token";
    options_.resources = [this] { return std::optional<fs::path>(dir_ / "resources"); };
  }

  storage::testing::TempDir dir_;
  // Declared before app_, which is built from it in the initializer list.
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  StandIn service_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<CurrentProject> current_ = std::make_shared<CurrentProject>();
  std::shared_ptr<Initialization> init_ = std::make_shared<Initialization>();
  std::shared_ptr<desktop::Desktop> desktop_;
  StartupOptions options_;
};

// The first start: nothing saved, no project open, the service out of reach. Both tasks run side
// by side as the setup step starts them; start-up completes and the only warning is the refresh's.
TEST_F(StartupTask, CompletesWhileTheServiceIsUnreachable) {
  ASSERT_TRUE(desktop_);
  service_.refuse_connections();
  // Background request count before start-up. It is compared afterwards to show that clearing the
  // canvas asked for a preparation.
  const std::uint64_t preparation = desktop_->background_request();
  Capture events;
  // Both tasks are spawned and not awaited, so they run at the same time.
  auto refresh = rt_.spawn(refresh_font_set(desktop_->renderer(), service_.url()));
  auto install = rt_.spawn(install_tovana(app_, options_));
  // The interface's first command answers once start-up is complete.
  Arguments channels;
  // NullChannel objects fill argument positions 0, 1 and 2 of subscribe.
  for (int i = 0; i < 3; ++i)
    channels.push(i, std::make_shared<testing::NullChannel>());
  auto answer = rt_.block_on(lifecycle::subscribe(app_, std::move(channels)));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->json()["jobs"], nlohmann::ordered_json::array());
  // Both tasks are joined so that both have finished before their effects are checked.
  rt_.block_on(joined(std::move(install)));
  rt_.block_on(joined(std::move(refresh)));

  EXPECT_TRUE(init_->is_complete());
  auto warnings = events->warnings();
  // The refused connection affects only the font refresh, and start-up itself logs no warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "font set not refreshed; the one kept is used");

  auto context = TovanaContext::installed();
  ASSERT_TRUE(context);
  // With the variable unset, the detector model path is built from the resources folder.
  EXPECT_EQ(context->detector_path(), dir_ / "resources" / "models" / "detector.onnx");
  auto account = app_->state().get<AccountState>();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->context(), context);
  EXPECT_TRUE(app_->state().get<pipeline::Pipeline>());
  // No token was saved, so the client starts signed out.
  EXPECT_FALSE(rt_.block_on(context->client()).signed_in());
  // No project is open: the canvas was cleared, which starts a preparation.
  EXPECT_GT(desktop_->background_request(), preparation);
}

// An unreadable token store does not stop start-up: it completes signed out, with one warning that
// carries the store's error.
TEST_F(StartupTask, AnUnreadableSignInStartsSignedOutWithOneWarning) {
  ::setenv("TOVANA_DETECTOR_MODEL", "", 1);
  options_.tokens = std::make_shared<BrokenStore>();
  options_.resources = [] { return std::optional<fs::path>(); };  // not needed with the variable
  Capture events;
  // The variable is cleared right after start-up, before any assertion can end the test early.
  rt_.block_on(install_tovana(app_, options_));
  ::unsetenv("TOVANA_DETECTOR_MODEL");

  EXPECT_TRUE(init_->is_complete());
  auto warnings = events->warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "could not read the saved sign-in; signing in again");
  EXPECT_NE(warnings[0].error.find("locked"), std::string::npos);
  auto context = TovanaContext::installed();
  ASSERT_TRUE(context);
  // An empty variable gives an empty detector path rather than a path under the resources.
  EXPECT_EQ(context->detector_path(), fs::path());
  EXPECT_FALSE(rt_.block_on(context->client()).signed_in());
}

TEST_F(StartupTask, ASavedSignInIsUsed) {
  auto tokens = std::make_shared<cloud::token::MemoryStore>();
  // A token already in the store before start-up signs the client in.
  ASSERT_TRUE(tokens->set("saved-token"));
  options_.tokens = tokens;
  rt_.block_on(install_tovana(app_, options_));
  auto context = TovanaContext::installed();
  ASSERT_TRUE(context);
  EXPECT_TRUE(rt_.block_on(context->client()).signed_in());
}

// With neither XDG_DATA_HOME nor HOME set there is no data folder. Start-up still completes, with
// one warning for glossaries and then one for reader settings.
TEST_F(StartupTask, WithoutADataFolderTheFilesAreNotKept) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  Capture events;
  rt_.block_on(install_tovana(app_, options_));
  // HOME is restored before the assertions, so a failed check cannot leave it unset for later
  // tests.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);

  std::vector<std::string> messages;
  for (const auto& w : events->warnings())
    messages.push_back(w.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"glossaries are not kept",
                                                "the reader's settings are not kept"}));
  EXPECT_TRUE(init_->is_complete());
}

using StartupDeath = StartupTask;

TEST_F(StartupDeath, AMissingResourceFolderIsFatal) {
  // The runtime's workers do not survive a fork: the child runs the test again from the start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  options_.resources = [] { return std::optional<fs::path>(); };
  // Without the detector variable and with no resource folder, start-up ends the process with this
  // message.
  EXPECT_DEATH(rt_.block_on(install_tovana(app_, options_)),
               "failed to initialize the desktop runtime: failed to locate the app's resources");
  // This runs in the parent. The death happened in the child, so this Initialization was never
  // completed.
  EXPECT_FALSE(init_->is_complete());
}

}  // namespace
}  // namespace tovana::app
