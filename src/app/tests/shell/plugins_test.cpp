/*
 * Tests the plugin dispatch table: which commands each window may call, how arguments are checked,
 * and that calls outside the plugin set are passed on. PluginsTest builds Plugins from the
 * generated context's permissions and installs the shell plugins with recording spawn and exec
 * functions, so opener and restart calls can be watched without starting anything. call() builds a
 * Call with an Answer responder and returns its text, or an empty string when dispatch returns
 * false. The updater test uses a real runtime and an Awaited responder, because those handlers
 * answer later from another thread.
 */
#include "app/host/plugins.hpp"
#include "app/shell/context.hpp"
#include "app/shell/shell_plugins.hpp"
#include "runtime/runtime.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the answer as one string, prefixed with its kind, so each case compares a single value.
class Answer : public Responder {
 public:
  void resolve(const Json& value) override { text = "ok " + value.dump(); }
  void reject(const std::string& error) override { text = "error " + error; }
  // Only the byte count is kept, for example bytes 3 for three bytes.
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    text = "bytes " + std::to_string(bytes.size());
  }
  std::string text;  // empty while unanswered
};

class PluginsTest : public ::testing::Test {
 protected:
  // The permissions from generate_context decide which command and window pairs are allowed. The
  // spawn and exec functions are filled in before the parts are handed to add_shell_plugins.
  PluginsTest() : plugins_(generate_context().permissions) {
    ShellPluginParts parts;
    parts.spawn = [this](const std::vector<std::string>& argv) {
      spawned_.push_back(argv);
      return tl::expected<void, Error>();
    };
    parts.exec = [this](const std::string& program, const std::vector<std::string>&) {
      execed_.push_back(program);
      // Returning from exec counts as a failure. ENOEXEC becomes the Exec format error text that
      // the process.restart case expects.
      return ENOEXEC;
    };
    add_shell_plugins(plugins_, parts);
  }

  // The answer of one call, "" when dispatch passed it on.
  std::string call(std::string command, Json args = Json::object(), std::string window = "main") {
    auto answer = std::make_shared<Answer>();
    Call c(std::move(command), std::move(args), answer, nullptr, std::move(window));
    // False means the command is not a plugin command, so no responder was called.
    if (!plugins_.dispatch(c)) return "";
    return answer->text;
  }

  Plugins plugins_;
  std::vector<std::vector<std::string>> spawned_;
  std::vector<std::string> execed_;
  storage::testing::TempDir dir_;
};

TEST_F(PluginsTest, EachCallOfTheInterfaceReachesItsHandlerFromMain) {
  std::ofstream(dir_ / "export.cbz") << "x";
  const std::string file = (dir_ / "export.cbz").string();
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  // The updater commands answer not available because this fixture never adds the updater plugins;
  // resources.close gives the same answer.
  const Case cases[] = {
      {"app.version", Json::object(), "ok \"1.0.21\""},
      {"opener.open_url", {{"url", "https://tovana.dev/pricing"}}, "ok null"},
      {"opener.reveal_item_in_dir", {{"paths", {file}}}, "ok null"},
      {"process.restart", Json::object(),
       "error failed to restart the application: Exec format error"},
      {"updater.check", Json::object(), "error the updater is not available"},
      {"updater.download_and_install", {{"rid", 1}}, "error the updater is not available"},
      {"resources.close", {{"rid", 1}}, "error the updater is not available"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
  // Only open_url and reveal_item_in_dir spawn. The reveal opens the folder holding export.cbz,
  // not the file itself.
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(spawned_[0], (std::vector<std::string>{"xdg-open", "https://tovana.dev/pricing"}));
  EXPECT_EQ(spawned_[1], (std::vector<std::string>{"xdg-open", dir_.path().string()}));
  // process.restart called exec exactly once.
  EXPECT_EQ(execed_.size(), 1u);
}

TEST_F(PluginsTest, AnyOtherPluginCallOrWindowIsRefused) {
  struct Case {
    const char* command;
    const char* window;
    std::string answer;
  };
  // Refusals cover commands never granted and granted commands called from the wrong window.
  // Window names match by exact case, so Main is not main.
  const Case cases[] = {
      {"process.exit", "main",
       "error plugin command process.exit is not allowed in the window main"},
      {"image.from_path", "main",
       "error plugin command image.from_path is not allowed in the window main"},
      {"webview.internal_toggle_devtools", "main",
       "error plugin command webview.internal_toggle_devtools is not allowed in the window main"},
      {"updater.install", "main",
       "error plugin command updater.install is not allowed in the window main"},
      {"app.version", "about",
       "error plugin command app.version is not allowed in the window about"},
      {"opener.open_url", "Main",
       "error plugin command opener.open_url is not allowed in the window Main"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, {{"url", "https://x"}}, c.window), c.answer) << c.command;
  // No refused call reached a handler's side effects.
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(execed_.empty());
}

TEST_F(PluginsTest, TheProgramsCommandsArePassedOn) {
  // These names are not plugin commands, so dispatch returns false even from the about window,
  // which refuses app.version.
  EXPECT_EQ(call("subscribe"), "");
  EXPECT_EQ(call("report_timing", Json::object(), "about"), "");
}

TEST_F(PluginsTest, ArgumentsAreCheckedAndTheOpenersScopeApplies) {
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  // open_url gives the same error for an extra with and for a url that is not a string. Reveal
  // takes exactly one path, and the relative-path error comes from reveal_item_in_dir itself.
  const Case cases[] = {
      {"opener.open_url", {{"url", "mailto:team@tovana.dev"}}, "ok null"},
      {"opener.open_url",
       {{"url", "file:///etc/passwd"}},
       "error refused to open file:///etc/passwd: only mailto:, tel:, http:// and https:// "
       "addresses are opened"},
      {"opener.open_url",
       {{"url", "https://x"}, {"with", "sh"}},
       "error plugin command opener.open_url needs `url`, a string, and no `with`"},
      {"opener.open_url",
       {{"url", 3}},
       "error plugin command opener.open_url needs `url`, a string, and no `with`"},
      {"opener.reveal_item_in_dir",
       {{"paths", Json::array({"/a", "/b"})}},
       "error plugin command opener.reveal_item_in_dir needs `paths`, a list of one path"},
      {"opener.reveal_item_in_dir",
       {{"paths", Json::array({"relative"})}},
       "error cannot reveal relative: the path is not absolute"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.args.dump();
  // Only the mailto case got past every check and spawned.
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(PluginsTest, AGrantedCallWithoutAHandlerIsNotAvailableAndAHandlerCanBeReplaced) {
  // A command that is granted but has no handler is still dispatched and answered with an error
  // rather than passed on.
  Plugins bare(AllowList().grant("updater.check", "main"));
  auto answer = std::make_shared<Answer>();
  Call c("updater.check", Json::object(), answer);
  ASSERT_TRUE(bare.dispatch(c));
  EXPECT_EQ(answer->text, "error plugin command updater.check is not available");

  // handle() on a name that already has a handler replaces the earlier one.
  plugins_.handle("updater.check", [](Call call) { call.responder->resolve(nullptr); });
  EXPECT_EQ(call("updater.check"), "ok null");
}

// The updater answers from the blocking pool, so these answers are awaited.
class Awaited : public Responder {
 public:
  void resolve(const Json& value) override { done_.set_value("ok " + value.dump()); }
  void reject(const std::string& error) override { done_.set_value("error " + error); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    done_.set_value("bytes " + std::to_string(bytes.size()));
  }
  // Waits at most 30 seconds, so a handler that never answers fails the test with no answer
  // instead of hanging it.
  std::string get() {
    auto future = done_.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return future.get();
  }

 private:
  std::promise<std::string> done_;
};

TEST(UpdaterPlugins, TakeOverFromTheStandInsAndFailClosedWithoutAKey) {
  // The updater handlers need a runtime to run their blocking work on.
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  Context context = generate_context();
  // The generated context carries no update key, which is the case under test.
  ASSERT_TRUE(context.updater.pubkey.empty());
  Plugins plugins(context.permissions);
  add_shell_plugins(plugins);
  // Added after the shell plugins, these handlers take over from the ones that answered not
  // available.
  add_updater_plugins(plugins, context, rt);
  auto call = [&](std::string command, Json args) {
    auto answer = std::make_shared<Awaited>();
    Call c(std::move(command), std::move(args), answer, nullptr, "main");
    if (!plugins.dispatch(c)) return std::string("not dispatched");
    return answer->get();
  };
  // Without a key, check fails with its own message.
  EXPECT_EQ(call("updater.check", Json::object()),
            "error updates are off: no update key is configured");
  // Closing an unknown but valid id succeeds, while a negative id is rejected.
  EXPECT_EQ(call("resources.close", {{"rid", 7}}), "ok null");
  EXPECT_EQ(call("resources.close", {{"rid", -1}}),
            "error plugin command resources.close needs `rid`, an update offer's id");
}

}  // namespace
}  // namespace tovana::app
