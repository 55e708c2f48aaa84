/*
 * Tests for the reader settings commands (request concurrency, sound effects and the default
 * model), each served by an AccountState over a TovanaContext that saves to a JSON file in a
 * per-test temporary folder. Each test calls manage first to install that state, then drives the
 * commands through run or ok and reads the file back with saved. The cases cover clamping, the
 * account's own limit from the service, values kept exactly as given, and a failed save that still
 * changes the value in memory.
 */
#include "app/commands/settings/reader_settings.hpp"

#include "app/jobs/account_state.hpp"
#include "cloud/tests/client_fixture.hpp"
#include "pipeline/context/tovana_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovana::app::settings {
namespace {

namespace fs = std::filesystem;
using cloud::testing::Reply;
using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

class ReaderSettings : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The process id and test name keep parallel processes and tests out of each other's folders,
    // and removing first clears anything a crashed earlier run left behind.
    folder_ = fs::temp_directory_path() /
              ("tovana-reader-settings-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    ClientFixture::TearDown();
  }

  // The account state over a context that saves to `settings`.
  void manage(const fs::path& settings) {
    auto context = std::make_shared<TovanaContext>(
        TovanaContext(make_client(), "detector.onnx").with_settings_file(settings));
    context_ = context;
    app_->state().manage(std::make_shared<AccountState>(context));
  }

  CommandResult run(Body body, Json argument = Json()) {
    Arguments args;
    // A null argument is left out unless with_null_ is set, which is the only way a test can send
    // an explicit null, as clearing the default model needs.
    if (!argument.is_null() || with_null_) args.push(std::move(argument), nullptr);
    return rt_.block_on(body(app_, std::move(args)));
  }
  // Same as run, but a failure is reported as a test failure and yields null JSON.
  Json ok(Body body, Json argument = Json()) {
    auto answer = run(std::move(body), std::move(argument));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? answer->json() : Json();
  }
  Json saved() const {
    std::ifstream in(folder_ / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }

  bool with_null_ = false;
  fs::path folder_;
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(rt_);
  std::shared_ptr<TovanaContext> context_;
};

TEST_F(ReaderSettings, RequestsAreClampedStoredAndSaved) {
  manage(folder_ / "settings.json");
  EXPECT_EQ(ok(get_concurrency).dump(), R"({"requests":5,"max":5,"server_limit":null})");
  struct Case {
    std::uint32_t asked;
    std::uint32_t stored;
  };
  // Worked cases: 0 is raised to 1, while 9 and 4294967295 both fall to the max of 5, and 3 is
  // kept as it is.
  for (Case c : {Case{0, 1}, Case{9, 5}, Case{3, 3}, Case{4294967295u, 5}}) {
    SCOPED_TRACE(c.asked);
    Json expected = Json::object();
    expected["requests"] = c.stored;
    expected["max"] = 5;
    expected["server_limit"] = nullptr;
    EXPECT_EQ(ok(set_concurrency, c.asked).dump(), expected.dump());
    EXPECT_EQ(ok(get_concurrency).dump(), expected.dump());
    EXPECT_EQ(saved()["concurrency"], c.stored);
  }
}

TEST_F(ReaderSettings, TheAccountsLimitIsShownBesideTheSetting) {
  manage(folder_ / "settings.json");
  ok(set_concurrency, 4);
  // Two queued replies answer the two me() calls in order: the first gives a limit of 2, the
  // second gives 0.
  service_.answer("GET", "/api/v1/me",
                  {Reply::json(R"({"credits":1,"baseOnlyCredits":0,"concurrency":2,)"
                               R"("latestVersion":{},"user":{"name":"A","email":"a@b.c"}})"),
                   Reply::json(R"({"credits":1,"baseOnlyCredits":0,"concurrency":0,)"
                               R"("latestVersion":{},"user":{"name":"A","email":"a@b.c"}})")});
  auto me = rt_.block_on(context_->me());
  ASSERT_TRUE(me && *me);
  // The stored 4 is still reported, and the service's 2 appears beside it as server_limit.
  EXPECT_EQ(ok(get_concurrency).dump(), R"({"requests":4,"max":5,"server_limit":2})");
  // The client runs with 2 requests here, below the stored 4.
  EXPECT_EQ(rt_.block_on(context_->client()).concurrency(), 2u);

  // 0 from the service is no limit.
  me = rt_.block_on(context_->me());
  ASSERT_TRUE(me && *me);
  EXPECT_EQ(ok(get_concurrency).dump(), R"({"requests":4,"max":5,"server_limit":null})");
  EXPECT_EQ(rt_.block_on(context_->client()).concurrency(), 4u);
}

TEST_F(ReaderSettings, SoundEffectsAndTheDefaultModelAreSaved) {
  manage(folder_ / "settings.json");
  EXPECT_EQ(ok(get_keep_sound_effects), Json(false));
  EXPECT_EQ(ok(set_keep_sound_effects, true), Json(nullptr));
  EXPECT_EQ(ok(get_keep_sound_effects), Json(true));
  EXPECT_EQ(saved()["keep_sound_effects"], true);

  // Any text is kept as it came; null clears it.
  EXPECT_EQ(ok(set_default_model, " not-offered "), Json(nullptr));
  EXPECT_EQ(rt_.block_on(context_->settings()).default_model, " not-offered ");
  EXPECT_EQ(saved()["default_model"], " not-offered ");
  with_null_ = true;
  EXPECT_EQ(ok(set_default_model, Json(nullptr)), Json(nullptr));
  EXPECT_EQ(rt_.block_on(context_->settings()).default_model, std::nullopt);
  EXPECT_TRUE(saved()["default_model"].is_null());
}

TEST_F(ReaderSettings, AFailedSaveFailsTheSetterButTheValueHolds) {
  // The settings folder cannot be made: a file is in its place.
  std::ofstream(folder_ / "blocked") << "x";
  manage(folder_ / "blocked" / "settings.json");

  auto keep = run(set_keep_sound_effects, true);
  ASSERT_FALSE(keep);
  EXPECT_FALSE(keep.error().display().empty());
  // The setter failed, yet the getter already returns the new value.
  EXPECT_EQ(ok(get_keep_sound_effects), Json(true));

  auto requests = run(set_concurrency, 2);
  ASSERT_FALSE(requests);
  EXPECT_EQ(ok(get_concurrency)["requests"], 2);

  auto model = run(set_default_model, "m2");
  ASSERT_FALSE(model);
  EXPECT_EQ(rt_.block_on(context_->settings()).default_model, "m2");
}

}  // namespace
}  // namespace tovana::app::settings
