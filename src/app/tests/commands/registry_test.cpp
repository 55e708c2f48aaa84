/*
 * Tests the command Registry: it dispatches by exact name, reads arguments under camelCase keys,
 * reports argument and managed-state errors, answers with values or bytes, resolves channel
 * handles and logs report_timing. Answer records the one outcome a call gets, under a mutex,
 * because calls are answered from runtime workers while the test thread polls. call() hands a Call
 * to Registry::handle and polls until the Answer is done. sample() builds a valid value for each
 * argument type, so a call built from it gets past argument reading. The fixture manages most of
 * the app state that built bodies need, but not the account state.
 */
#include "app/interface/registry.hpp"
#include "app/commands/bodies.hpp"
#include "app/tests/channels.hpp"

#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/project_library.hpp"
#include "app/project/current_project.hpp"
#include "desktop/desktop.hpp"
#include "runtime/testing.hpp"
#include "runtime/trace.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// Every command of the interface, in registration order. All but report_timing, get_models,
// get_service_status, subscribe, list_projects and the four project settings commands have bodies
// that are not built yet.
const std::vector<std::string_view> kCommands = {"get_account",
                                                 "get_models",
                                                 "set_default_model",
                                                 "get_service_status",
                                                 "get_project_context",
                                                 "set_project_context",
                                                 "list_glossaries",
                                                 "save_glossary",
                                                 "delete_glossary",
                                                 "get_keep_sound_effects",
                                                 "set_keep_sound_effects",
                                                 "get_concurrency",
                                                 "set_concurrency",
                                                 "sign_in",
                                                 "sign_out",
                                                 "subscribe",
                                                 "remove_import_images",
                                                 "cut_import_webtoon",
                                                 "get_webtoon_thumbnail",
                                                 "get_project",
                                                 "get_pages",
                                                 "get_page",
                                                 "list_projects",
                                                 "create_project",
                                                 "open_project",
                                                 "delete_project",
                                                 "rename_project",
                                                 "project_folder",
                                                 "close_project",
                                                 "import",
                                                 "choose_import",
                                                 "get_import_thumbnail",
                                                 "create_project_from_import",
                                                 "find_import_language",
                                                 "set_source_language",
                                                 "set_target_language",
                                                 "select_edition",
                                                 "add_edition",
                                                 "set_project_model",
                                                 "set_translate_in_order",
                                                 "set_translator_notes",
                                                 "report_timing",
                                                 "select_page",
                                                 "rename_page",
                                                 "delete_pages",
                                                 "move_pages",
                                                 "set_source_text",
                                                 "set_translation",
                                                 "add_mask",
                                                 "remove_mask",
                                                 "clear_masks",
                                                 "retranslate_page",
                                                 "set_typography",
                                                 "preview_translation",
                                                 "fill_box",
                                                 "set_visibility",
                                                 "delete_layers",
                                                 "move_layer",
                                                 "undo",
                                                 "redo",
                                                 "process",
                                                 "stop_job",
                                                 "export",
                                                 "get_thumbnail",
                                                 "get_project_cover",
                                                 "get_fonts",
                                                 "get_font_preview",
                                                 "download_font",
                                                 "get_installed_fonts",
                                                 "get_font_preferences",
                                                 "set_font_preferences",
                                                 "get_canvas_manifest",
                                                 "get_canvas_resource",
                                                 "prepare_canvas_page",
                                                 "get_canvas_page_manifest",
                                                 "get_canvas_page_resource",
                                                 "commit_transform",
                                                 "translate_pages",
                                                 "clear_translations",
                                                 "read_line",
                                                 "commit_paint",
                                                 "add_text_box",
                                                 "commit_erase",
                                                 "retouch_page",
                                                 "page_blocks",
                                                 "translate_line",
                                                 "add_line",
                                                 "agree_page",
                                                 "set_lines_used",
                                                 "delete_lines",
                                                 "swap_lines",
                                                 "place_line",
                                                 "order_is_right",
                                                 "choose_script",
                                                 "read_script",
                                                 "import_script"};

// Records the single outcome of a call: a JSON value, bytes or an error. Any of the three sets
// done_.
class Answer final : public Responder {
 public:
  // Every setter and getter locks, because the registry may answer on a runtime worker while the
  // test thread polls done().
  void resolve(const Json& value) override {
    std::lock_guard lock(mutex_);
    value_ = value;
    done_ = true;
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
    done_ = true;
  }
  void reject(const std::string& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    done_ = true;
  }
  std::optional<std::vector<std::uint8_t>> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::optional<Json> value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::optional<Json> value_;
  std::optional<std::vector<std::uint8_t>> bytes_;
  std::optional<std::string> error_;
};

// Sets worker_threads to the given count and compute_threads to one.
runtime::RuntimeOptions options(std::size_t workers) {
  runtime::RuntimeOptions o;
  o.worker_threads = workers;
  o.compute_threads = 1;
  return o;
}

// A valid value of each argument type.
Json sample(const TypeRef& type) {
  // Optional kinds get their inner value rather than null, and lists get one element. Channel
  // handles get 7, which the fixture's resolver accepts. EntityId gets a well-formed UUID,
  // Revision gets 12, and any other named type gets an empty object.
  switch (type.kind) {
    case TypeKind::kBool:
      return true;
    case TypeKind::kU32:
      return 1;
    case TypeKind::kF32:
    case TypeKind::kF64:
      return 1.5;
    case TypeKind::kString:
      return "text";
    case TypeKind::kUnit:
      return nullptr;
    case TypeKind::kOptional:
      return sample(type.args[0]);
    case TypeKind::kList:
      return Json::array({sample(type.args[0])});
    case TypeKind::kChannel:
      return 7;
    case TypeKind::kNamed:
      if (type.name == "EntityId") return "0190a0a4-8f5e-7c3a-9b1d-2e4f6a8b0c1d";
      if (type.name == "Revision") return 12;
      return Json::object();
  }
  return nullptr;
}

class RegistryTest : public ::testing::Test {
 protected:
  // rt_ is declared before app_, which is built from it. Everything a built body might need is
  // managed here except the account state, an Initialization and a desktop.
  RegistryTest() : rt_(options(2)), app_(std::make_shared<AppHandle>(rt_)) {
    app_->state().manage(std::make_shared<CanvasChannel>());
    app_->state().manage(std::make_shared<JobChannel>());
    app_->state().manage(std::make_shared<ProjectChannel>());
    app_->state().manage(std::make_shared<CurrentProject>());
    app_->state().manage(std::make_shared<Processing>());
    auto library = ProjectLibrary::make_in(documents_.path());
    EXPECT_TRUE(library.has_value());
    // The library lives in the temp documents folder, which starts empty, so list_projects answers
    // an empty list.
    if (library) app_->state().manage(std::make_shared<ProjectLibrary>(std::move(*library)));
  }

  // Non-negative integer handles resolve to a NullChannel. Any other handle resolves to nullptr,
  // which the registry reports as "expected a channel".
  ChannelResolver resolver() {
    return [](const Json& handle) -> std::shared_ptr<Channel> {
      if (!handle.is_number_integer() || handle.get<std::int64_t>() < 0) return nullptr;
      return std::make_shared<testing::NullChannel>();
    };
  }

  // Hands the call to the registry and polls until the answer is done. The answer is returned even
  // if polling gave up, with the failure already recorded.
  std::shared_ptr<Answer> call(Registry& registry, std::string name, Payload payload) {
    auto answer = std::make_shared<Answer>();
    registry.handle(Call(std::move(name), std::move(payload), answer, resolver()));
    EXPECT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
    return answer;
  }

  std::string error_of(Registry& registry, std::string name, Payload payload) {
    // "<resolved>" stands in when the call was not rejected, so a comparison with an expected
    // error shows what happened.
    return call(registry, std::move(name), std::move(payload))->error().value_or("<resolved>");
  }

  storage::testing::TempDir documents_;
  runtime::Runtime rt_;
  std::shared_ptr<AppHandle> app_;
};

TEST_F(RegistryTest, EveryNameReachesItsOwnBody) {
  auto init = std::make_shared<Initialization>();
  // Initialization is complete before any call, so subscribe answers at once.
  init->complete();
  app_->state().manage(init);
  auto make =
      []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
    co_return desktop::Desktop::create(std::nullopt);
  };
  auto desktop = rt_.block_on(make());
  ASSERT_TRUE(desktop) << desktop.error().full_text();
  app_->state().manage(*desktop);
  Registry registry(app_, built_body, managed_context);
  // The registry's table must match kCommands in both size and order, which the loop checks name
  // by name.
  const auto& table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  ASSERT_EQ(kCommands.size(), kCommandCount);
  const std::set<std::string> settings = {"set_source_language", "set_project_model",
                                          "set_translate_in_order", "set_translator_notes"};
  const std::set<std::string> account = {"get_account",           "sign_in",
                                         "sign_out",              "get_concurrency",
                                         "set_concurrency",       "get_keep_sound_effects",
                                         "set_keep_sound_effects", "set_default_model"};
  const std::set<std::string> session = {"open_project",   "create_project", "close_project",
                                         "rename_project", "delete_project", "project_folder",
                                         "get_project",    "get_pages",      "get_page",
                                         "select_page",    "process",        "stop_job"};
  const std::set<std::string> fonts = {"get_fonts",           "get_installed_fonts",
                                       "get_font_preferences", "set_font_preferences",
                                       "get_font_preview",    "download_font"};
  std::vector<std::string_view> unbuilt;
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(table[i].name, kCommands[i]);
    // Each argument gets a sample value under its camelCase key, so every call gets past argument
    // reading and reaches its body or its state checks.
    Json args = Json::object();
    for (const auto& arg : table[i].args)
      args[argument_key(arg.name)] = sample(arg.type);
    auto answer = call(registry, std::string(table[i].name), args);
    // The groups below are handled before the final check. Only the commands in none of them must
    // answer "not built yet".
    if (table[i].name == "report_timing") {
      EXPECT_EQ(answer->value(), Json(nullptr));
      continue;
    }
    if (table[i].name == "get_service_status" || table[i].name == "get_models") {
      // Built: they answer from the stage context, or say that there is none.
      EXPECT_NE(answer->error(), fmt::format("command {} is not built yet", table[i].name));
      continue;
    }
    if (table[i].name == "list_projects") {
      EXPECT_EQ(answer->value(), Json::array());
      continue;
    }
    if (table[i].name == "subscribe") {
      // Start-up is complete here and nothing is shown: see the lifecycle commands' tests.
      ASSERT_TRUE(answer->value()) << answer->error().value_or("");
      EXPECT_EQ((*answer->value())["jobs"], Json::array());
      continue;
    }
    // Account commands fail at the state check because no AccountState is managed in this fixture.
    if (account.count(std::string(table[i].name)) != 0) {
      // Before the start-up task registers the account state.
      EXPECT_EQ(answer->error(),
                fmt::format("state not managed for field `account` on command `{}`. You must call "
                            "`.manage()` before using this command",
                            table[i].name));
      continue;
    }
    if (session.count(std::string(table[i].name)) != 0) {
      // Built: see the session and job tests.
      EXPECT_NE(answer->error(), fmt::format("command {} is not built yet", table[i].name));
      continue;
    }
    if (fonts.count(std::string(table[i].name)) != 0) {
      // Built: without the account state they fail before the body runs (see the font tests).
      EXPECT_NE(answer->error(), fmt::format("command {} is not built yet", table[i].name));
      continue;
    }
    // The settings commands reach their bodies, which refuse because no project is open.
    if (settings.count(std::string(table[i].name)) != 0) {
      EXPECT_EQ(answer->error(), "no project is open") << table[i].name;
      continue;
    }
    EXPECT_EQ(answer->error(), fmt::format("command {} is not built yet", table[i].name));
    unbuilt.push_back(table[i].name);
  }
  // The collected names must equal registry.unbuilt(), both in count and in table order.
  EXPECT_EQ(unbuilt.size(), 61u);
  EXPECT_EQ(registry.unbuilt(), unbuilt);
}

TEST_F(RegistryTest, ABodysBytesAreAnsweredAsBytes) {
  // Only get_thumbnail gets a body here, and it answers raw bytes. A nullptr Body is returned for
  // every other name.
  auto bodies = [](std::string_view name) -> Body {
    if (name != "get_thumbnail") return nullptr;
    return [](std::shared_ptr<AppHandle>, Arguments) -> runtime::Task<CommandResult> {
      co_return RawBytes({0, 255, 7});
    };
  };
  // Reports every context as managed, so the body runs without any state.
  auto contexts = [](ContextParam, AppHandle&) { return true; };
  Registry registry(app_, bodies, contexts);
  auto answer = call(registry, "get_thumbnail", Json{{"page", sample(named("EntityId"))}});
  // Bytes arrive through resolve_bytes, and no JSON value is set.
  EXPECT_EQ(answer->bytes(), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(answer->value(), std::nullopt);
}

TEST_F(RegistryTest, OnlyExactNamesAreCommands) {
  Registry registry(app_, built_body, managed_context);
  // A different case, a prefix, an extra letter, a leading space and the empty name are all
  // rejected as not found.
  for (std::string name : {"Undo", "und", "undoo", " undo", ""}) {
    EXPECT_EQ(error_of(registry, name, Json::object()), fmt::format("Command {} not found", name));
  }
  auto answer = std::make_shared<Answer>();
  Call unknown("Undo", Json::object(), answer);
  // dispatch reports false for an unknown name and leaves the responder untouched.
  EXPECT_FALSE(registry.dispatch(unknown));
  EXPECT_FALSE(answer->done());  // released unanswered; the shell answers it
}

TEST_F(RegistryTest, ArgumentsAreReadUnderTheirCamelCaseKeys) {
  Registry registry(app_, built_body, managed_context);
  const std::string missing =
      "invalid args `sourceLanguage` for command `set_source_language`: command "
      "set_source_language missing required key sourceLanguage";
  // Only the camelCase key is read, so the snake-case key counts as missing.
  EXPECT_EQ(error_of(registry, "set_source_language", Json::object()), missing);
  EXPECT_EQ(error_of(registry, "set_source_language", Json{{"source_language", "ja"}}), missing);
  // An unknown extra key is ignored, and the call reaches the body.
  EXPECT_EQ(error_of(registry, "set_source_language", Json{{"sourceLanguage", "ja"}, {"x", 1}}),
            "no project is open");
  // A wrong type names the key and both the type received and the type expected.
  EXPECT_EQ(error_of(registry, "set_source_language", Json{{"sourceLanguage", 3}}),
            "invalid args `sourceLanguage` for command `set_source_language`: invalid type: "
            "integer `3`, expected a string");
}

TEST_F(RegistryTest, OptionalArgumentsMayBeMissingOrNull) {
  Registry registry(app_, built_body, managed_context);
  const std::string reached = "command set_translation is not built yet";
  const Json layer = sample(named("EntityId"));
  // A missing optional argument and one sent as null both reach the body.
  EXPECT_EQ(error_of(registry, "set_translation", Json{{"layer", layer}}), reached);
  EXPECT_EQ(error_of(registry, "set_translation", Json{{"layer", layer}, {"text", nullptr}}),
            reached);
  // An empty list is a valid list argument.
  EXPECT_EQ(error_of(registry, "translate_pages", Json{{"pages", Json::array()}}),
            "command translate_pages is not built yet");
  // A required argument sent as null has the wrong type.
  EXPECT_EQ(error_of(registry, "get_font_preview", Json{{"familyName", nullptr}}),
            "invalid args `familyName` for command `get_font_preview`: invalid type: null, "
            "expected a string");
}

TEST_F(RegistryTest, TheFirstBadArgumentInOrderIsNamed) {
  Registry registry(app_, built_body, managed_context);
  // page: no UUID, and x missing: the page comes first.
  EXPECT_EQ(error_of(registry, "add_mask", Json{{"page", "p1"}, {"y", 1}}),
            "invalid args `page` for command `add_mask`: invalid value: string \"p1\", expected a "
            "UUID");
  // Both -1 and 4294967296, one past the largest u32, are refused as out of range.
  EXPECT_EQ(error_of(registry, "set_concurrency", Json{{"requests", -1}}),
            "invalid args `requests` for command `set_concurrency`: invalid value: integer `-1`, "
            "expected u32");
  EXPECT_EQ(error_of(registry, "set_concurrency", Json{{"requests", 4294967296}}),
            "invalid args `requests` for command `set_concurrency`: invalid value: integer "
            "`4294967296`, expected u32");
  // A list is refused at its first element that has the wrong type, and the error names the whole
  // argument.
  EXPECT_EQ(error_of(registry, "remove_import_images", Json{{"indices", Json::array({1, "2"})}}),
            "invalid args `indices` for command `remove_import_images`: invalid type: string "
            "\"2\", expected u32");
}

TEST_F(RegistryTest, ABytesPayloadFailsTheFirstArgument) {
  Registry registry(app_, built_body, managed_context);
  // A bytes payload fails at the first argument, with a message saying the call used bytes.
  EXPECT_EQ(error_of(registry, "rename_page", std::vector<std::uint8_t>{1, 2}),
            "invalid args `page` for command `rename_page`: command rename_page expected a value "
            "for key page but the IPC call used a bytes payload");
  // A command without arguments does not read the payload.
  EXPECT_EQ(error_of(registry, "undo", std::vector<std::uint8_t>{1}),
            "command undo is not built yet");
}

TEST_F(RegistryTest, ChannelsAreResolvedFromTheirHandles) {
  Registry registry(app_, built_body, managed_context);
  // A handle that is not an integer is refused when the arguments are read.
  EXPECT_EQ(error_of(registry, "sign_in", Json{{"onEvent", "nope"}}),
            "invalid args `onEvent` for command `sign_in`: invalid value: string \"nope\", "
            "expected a channel");
  // With the handle resolved, the call goes on and stops at the unmanaged account state.
  EXPECT_EQ(error_of(registry, "sign_in", Json{{"onEvent", 3}}),
            "state not managed for field `account` on command `sign_in`. You must call "
            "`.manage()` before using this command");
}

TEST(RegistryState, AContextObjectThatIsNotManagedFailsTheCall) {
  runtime::Runtime rt(options(1));
  auto app = std::make_shared<AppHandle>(rt);
  Registry registry(app, built_body, managed_context);
  auto answer = std::make_shared<Answer>();
  // Nothing is managed on this app, so the first missing field named is canvas_channel.
  registry.handle(Call("rename_page",
                       Json{{"page", "0190a0a4-8f5e-7c3a-9b1d-2e4f6a8b0c1d"}, {"label", "2"}},
                       answer));
  ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
  EXPECT_EQ(answer->error(),
            "state not managed for field `canvas_channel` on command `rename_page`. You must call "
            "`.manage()` before using this command");
}

TEST(RegistryState, EveryContextObjectOfABuiltCommandIsChecked) {
  runtime::Runtime rt(options(1));
  storage::testing::TempDir documents;
  struct Case {
    std::string command;
    bool with_library;
    std::string field;
  };
  // Each case starts with a fresh app, and all are sent the same refresh argument, which the
  // extra-key rule lets through. The last case shows that once the library is managed, the check
  // moves on to the next field.
  const Case cases[] = {
      {"get_service_status", false, "account"},
      {"get_models", false, "account"},
      {"list_projects", false, "library"},
      {"list_projects", true, "project"},  // in order: the library is there, the project is not
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<AppHandle>(rt);
    if (c.with_library) {
      auto library = ProjectLibrary::make_in(documents.path());
      ASSERT_TRUE(library);
      app->state().manage(std::make_shared<ProjectLibrary>(std::move(*library)));
    }
    Registry registry(app, built_body, managed_context);
    auto answer = std::make_shared<Answer>();
    registry.handle(Call(c.command, Json{{"refresh", false}}, answer));
    ASSERT_TRUE(runtime::testing::eventually([&] { return answer->done(); }));
    EXPECT_EQ(answer->error(), fmt::format("state not managed for field `{}` on command `{}`. You "
                                           "must call `.manage()` before using this command",
                                           c.field, c.command));
  }
}

TEST(RegistryState, OnlyTheHandleAndTheWindowNeedNothingManaged) {
  runtime::Runtime rt(options(1));
  AppHandle app(rt);
  for (auto param :
       {ContextParam::kAccount, ContextParam::kProject, ContextParam::kCurrent,
        ContextParam::kDesktop, ContextParam::kCanvasChannel, ContextParam::kJobChannel,
        ContextParam::kProcessing, ContextParam::kPending, ContextParam::kLibrary}) {
    // No managed state is set on this fresh app, so each of these context parameters reports as
    // missing.
    EXPECT_FALSE(managed_context(param, app)) << context_key(param);
  }
  // The handle and the window are available without anything being managed.
  EXPECT_TRUE(managed_context(ContextParam::kHandle, app));
  EXPECT_TRUE(managed_context(ContextParam::kWindow, app));
}

// Records each event as the line format_event gives it, whatever its target.
class Events final : public runtime::trace::Sink {
 public:
  void on_event(const runtime::trace::EventRecord& e) override {
    std::lock_guard lock(mutex);
    lines.push_back(runtime::trace::format_event(e));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(RegistryTest, ReportTimingLogsAtOnceOrNothing) {
  Registry registry(app_, built_body, managed_context);
  auto events = std::make_shared<Events>();
  // The sinks are replaced and reset around the two calls, so only their events are kept.
  runtime::trace::set_sinks({events}, nullptr);
  auto missing = std::make_shared<Answer>();
  registry.handle(Call("report_timing", Json{{"label", "canvas frame"}}, missing));
  auto both = std::make_shared<Answer>();
  registry.handle(
      Call("report_timing", Json{{"label", "canvas frame"}, {"detail", "gen 3 12ms"}}, both));
  runtime::trace::reset_sinks();
  // Answered before handle returned, on the calling thread.
  ASSERT_TRUE(missing->done() && both->done());
  // A missing detail is rejected, and nothing is logged for that call.
  EXPECT_EQ(missing->error(),
            "invalid args `detail` for command `report_timing`: command report_timing missing "
            "required key detail");
  EXPECT_EQ(both->value(), Json(nullptr));
  // The call with both label and detail logs exactly one INFO line with both values.
  EXPECT_EQ(events->lines,
            std::vector<std::string>{" INFO ui: timing label=canvas frame detail=gen 3 12ms"});
}

TEST(ArgumentKey, SnakeCaseBecomesCamelCase) {
  EXPECT_EQ(argument_key("expected_revision"), "expectedRevision");
  EXPECT_EQ(argument_key("on_progress"), "onProgress");
  EXPECT_EQ(argument_key("family_name"), "familyName");
  // A name without underscores is unchanged.
  EXPECT_EQ(argument_key("page"), "page");
}

}  // namespace
}  // namespace tovana::app
