/*
 * Checks TovanaContext: installing one shared context for the process and the free functions that
 * go through it, the per-page memories, how the translation model is chosen and the model list
 * cached, and the settings file it reads and rewrites. The model list comes from the client
 * fixture's scripted service, whose request log the tests count. Each coroutine call is run to
 * completion on the fixture's runtime.
 */
#include "pipeline/context/tovana_context.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/tests/scenes.hpp"
#include "renderer/fonts/fontset.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovana::pipeline::stages::service {
namespace {

namespace fs = std::filesystem;
using cloud::testing::Reply;

// One model, m1, which is also the service's default.
constexpr const char* kModels =
    R"({"models":[{"id":"m1","readPagePrice":1.5,"pagePrice":1,"linePrice":0.1,"base":true}],)"
    R"("default":"m1"})";

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StageContext : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The settings file goes in a `data` folder that is not created here, so a test can see the
    // context create it.
    dir_ = fs::temp_directory_path() / fmt::format("tovana-context-{}", ::getpid());
    fs::remove_all(dir_);
    settings_path_ = dir_ / "data" / "settings.json";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ClientFixture::TearDown();
  }
  // A context with no settings file, so its changes stay in memory.
  TovanaContext make() { return TovanaContext(make_client(false), "detector.onnx"); }
  // Writes the text as the settings file and returns a context that reads it.
  TovanaContext with_settings(std::string_view text) {
    fs::create_directories(settings_path_.parent_path());
    std::ofstream(settings_path_) << text;
    return make().with_settings_file(settings_path_);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  fs::path dir_;
  fs::path settings_path_;
};

// Before install, get() and the free agree_for_next_call give the same error, and lettering falls
// back to the renderer's font for the language. The project glossary also comes back empty even
// though the story has a cast.
TEST_F(StageContext, InstallsOnce) {
  auto first = std::make_shared<TovanaContext>(make());
  EXPECT_EQ(TovanaContext::installed(), nullptr);
  auto none = TovanaContext::get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Tovana is not set up (no context installed)");
  EXPECT_EQ(agree_for_next_call(scene::EntityId::create(), 5).error().message(),
            "Tovana is not set up (no context installed)");
  EXPECT_EQ(lettering_font("en"), renderer::font_for("en"));

  struct Scenes : pipeline::testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::set_project;
    using SceneFixture::snap;
  } project;
  context::Story story;
  story.characters.push_back(context::Character{"Aoi", "", "Aoi", "", "", "", ""});
  project.set_project(context::ProjectContext{context::story_component(story)});
  EXPECT_TRUE(run(context::project_glossary(project.snap(), "en")).empty());

  // Once a context is installed, the same project gives its cast as the glossary.
  ASSERT_TRUE(TovanaContext::install(first));
  EXPECT_EQ(run(context::project_glossary(project.snap(), "en")),
            (context::TermMap{{"Aoi", "Aoi"}}));
  // A second install is refused and the first context stays installed.
  auto second = TovanaContext::install(std::make_shared<TovanaContext>(make()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Tovana context is already installed");
  EXPECT_EQ(TovanaContext::installed(), first);
  EXPECT_EQ(*TovanaContext::get(), first);

  // The installed context's font choice is matched exactly.
  FontSettings fonts({}, {{"en", "Family A"}});
  ASSERT_TRUE(run(first->set_font_settings(fonts)));
  EXPECT_EQ(lettering_font("en"), "Family A");
  // Language keys are matched as written, so EN misses the en choice and falls back.
  EXPECT_EQ(lettering_font("EN"), renderer::font_for("EN"));
}

// take_over and take_agreed hand a value back once and then drop it, while agreed only reads it. A
// remembered page id is overwritten by the next one. Identical notes are kept once, so three notes
// of which two are distinct give two, with two log lines.
TEST_F(StageContext, PageMemories) {
  auto context = make();
  const auto page = scene::EntityId::create();
  EXPECT_EQ(context.take_over(page), std::nullopt);
  context.mark_over(page, 3.5);
  EXPECT_EQ(context.take_over(page), 3.5);
  EXPECT_EQ(context.take_over(page), std::nullopt);

  context.agree_for_next_call(page, 5);
  EXPECT_EQ(context.agreed(page), 5u);
  EXPECT_EQ(context.agreed(page), 5u);
  EXPECT_EQ(context.take_agreed(page), 5u);
  EXPECT_EQ(context.take_agreed(page), std::nullopt);

  context.remember_page_id(page, "p1");
  context.remember_page_id(page, "p2");
  EXPECT_EQ(context.page_id(page), "p2");
  context.forget_page_id(page);
  EXPECT_EQ(context.page_id(page), std::nullopt);
  EXPECT_TRUE(context.earlier_pages().empty());

  context.note(Note{page, std::nullopt, Reason::no_text, std::nullopt});
  context.note(Note{page, std::nullopt, Reason::no_text, std::nullopt});
  context.note(Note{page, std::nullopt, Reason::no_text, std::string("other")});
  EXPECT_EQ(context.take_notes().size(), 2u);
  EXPECT_TRUE(context.take_notes().empty());
  EXPECT_EQ(capture_->with_message("left as it was").size(), 2u);
}

TEST_F(StageContext, ModelPrecedence) {
  struct Scenes : pipeline::testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::set_project;
    using SceneFixture::snap;
  } project;
  auto context = make();
  // The first models request gets a 502 and the second gets the list.
  service_.answer("GET", "/api/v1/models", {Reply::status_only(502), Reply::json(kModels)});

  // Nothing set and the service unreachable: its error, and the next call asks again.
  auto failed = run(context.translation_model(project.snap(), std::nullopt));
  ASSERT_FALSE(failed);
  auto asked = run(context.translation_model(project.snap(), std::nullopt));
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "m1");
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 2u);

  // A user default beats the service default, a project model beats the user default, and an
  // asked-for model beats both. None of these ask the service again.
  ASSERT_TRUE(run(context.set_default_model(std::string("user"))));
  EXPECT_EQ(*run(context.translation_model(project.snap(), std::nullopt)), "user");
  project.set_project(tier::ProjectModel{"project"});
  EXPECT_EQ(*run(context.translation_model(project.snap(), std::nullopt)), "project");
  EXPECT_EQ(*run(context.translation_model(project.snap(), std::string("asked"))), "asked");
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 2u);
}

// Once fetched, the list is served from memory. A forced refresh that fails returns its error but
// keeps the earlier list.
TEST_F(StageContext, ModelsAreCachedUntilRefreshed) {
  auto context = make();
  service_.answer("GET", "/api/v1/models", {Reply::json(kModels), Reply::status_only(503)});
  ASSERT_TRUE(run(context.models(false)));
  ASSERT_TRUE(run(context.models(false)));
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 1u);
  EXPECT_FALSE(run(context.models(true)));
  auto cached = run(context.models(false));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->default_model, "m1");
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 2u);
}

// An empty settings object gives the defaults, including a concurrency of 5.
TEST_F(StageContext, SettingsFile) {
  {
    auto context = with_settings("{}");
    auto settings = run(context.settings());
    EXPECT_FALSE(settings.keep_sound_effects);
    EXPECT_EQ(settings.default_model, std::nullopt);
    EXPECT_EQ(context.font_settings(), FontSettings());
    EXPECT_EQ(run(context.client()).concurrency_setting(), 5u);
  }
  {
    // A concurrency of 9 is read as 5. Any set rewrites the whole file in a fixed key order and
    // drops unknown keys such as `extra`.
    auto context = with_settings(R"({"concurrency":9,"extra":[1],"keep_sound_effects":true})");
    EXPECT_EQ(run(context.client()).concurrency_setting(), 5u);
    ASSERT_TRUE(run(context.set_default_model(std::nullopt)));
    EXPECT_EQ(slurp(settings_path_),
              R"({"keep_sound_effects":true,"concurrency":5,"default_model":null,)"
              R"("fonts":{"added":[],"defaults":{}}})");
  }
  {
    // A concurrency of 0 is read as 1. Font defaults are written sorted by language, while added
    // fonts keep their order.
    auto context = with_settings(R"({"concurrency":0})");
    EXPECT_EQ(run(context.client()).concurrency_setting(), 1u);
    FontSettings fonts({"B", "A"}, {{"ko", "K"}, {"en", "E"}});
    ASSERT_TRUE(run(context.set_font_settings(fonts)));
    ASSERT_TRUE(run(context.set_default_model(std::string("m2"))));
    EXPECT_EQ(slurp(settings_path_),
              R"({"keep_sound_effects":false,"concurrency":1,"default_model":"m2",)"
              R"("fonts":{"added":["B","A"],"defaults":{"en":"E","ko":"K"}}})");
  }
}

// A negative concurrency makes the whole file unusable, so keep_sound_effects reads as false too.
// The file stays until the first set moves it to `.unreadable` and writes a fresh one, which a new
// context reads.
TEST_F(StageContext, AnUnusableSettingsFileIsKeptAside) {
  const std::string damaged = R"({"concurrency":-1,"keep_sound_effects":true})";
  auto context = with_settings(damaged);
  EXPECT_FALSE(run(context.settings()).keep_sound_effects);
  EXPECT_EQ(slurp(settings_path_), damaged);
  ASSERT_TRUE(run(context.set_concurrency(3)));
  EXPECT_EQ(slurp(settings_path_.string() + ".unreadable"), damaged);
  EXPECT_EQ(run(make().with_settings_file(settings_path_).client()).concurrency_setting(), 3u);
}

// A set creates the missing data folder. A context without a settings file keeps its changes in
// memory and writes nothing, so the folder holds only the first file.
TEST_F(StageContext, MissingFolderIsCreatedAndNoPathWritesNothing) {
  auto context = make().with_settings_file(settings_path_);
  ASSERT_TRUE(run(context.set_keep_sound_effects(true)));
  EXPECT_TRUE(fs::exists(settings_path_));

  auto unsaved = make();
  ASSERT_TRUE(run(unsaved.set_keep_sound_effects(true)));
  ASSERT_TRUE(run(unsaved.set_concurrency(2)));
  EXPECT_TRUE(run(unsaved.settings()).keep_sound_effects);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(settings_path_.parent_path()), fs::directory_iterator()),
      1);
}

}  // namespace
}  // namespace tovana::pipeline::stages::service
