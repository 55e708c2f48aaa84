// One processing job from the interface's `process` to its final record, with the real stage
// processors against the stand-in service and the small test detector models: the job channel
// reports the whole run, every commit becomes an undo step, and every page ends translated.

#include "app/commands/lifecycle/session.hpp"
#include "app/commands/processing/processing_commands.hpp"
#include "app/interface/channel.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/project_library.hpp"
#include "app/project/current_project.hpp"
#include "app/tests/channels.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/stages/cleaning/inpainting_stage.hpp"
#include "pipeline/stages/detection/detection_stage.hpp"
#include "pipeline/stages/reading/ocr_stage.hpp"
#include "pipeline/stages/translation/translation_stage.hpp"
#include "pipeline/tests/run_fixture.hpp"
#include "pipeline/tests/stand_in_volume.hpp"
#include "scene/edit.hpp"
#include "scene/views.hpp"

#include "cloud/tests/client_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;
using pipeline::testing::kVolumeHeight;
using pipeline::testing::kVolumeWidth;
using scene::EntityId;
namespace stages = pipeline::stages;

// The detector models' folder comes from the TOVANA_APP_DETECTOR_MODELS build definition.
const std::filesystem::path kModels = TOVANA_APP_DETECTOR_MODELS;

class EndToEnd : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    context_ =
        std::make_shared<stages::service::TovanaContext>(make_client(), kModels / "detector.onnx");
    // The override puts context_ in place for this test; TearDown resets it before the client
    // fixture tears down.
    override_.emplace(context_);
    // Scripts the service's answers that the stage processors need for a volume run.
    pipeline::testing::script_volume_service(service_);

    app_ = std::make_shared<AppHandle>(rt_);
    app_->state().manage(std::make_shared<CurrentProject>());
    app_->state().manage(processing_);
    // Canvas messages go to a null channel and are dropped, while job records go to jobs_ so the
    // test can watch the run.
    auto canvas = std::make_shared<CanvasChannel>();
    canvas->fill(std::make_shared<testing::NullChannel>());
    app_->state().manage(canvas);
    auto jobs = std::make_shared<JobChannel>();
    jobs->fill(jobs_);
    app_->state().manage(jobs);
    app_->state().manage(std::make_shared<ProjectChannel>());
    auto library = ProjectLibrary::make_in(dir_.path());
    ASSERT_TRUE(library);
    app_->state().manage(std::make_shared<ProjectLibrary>(*std::move(library)));
    // Desktop::create runs inside a coroutine driven by block_on on the fixture's runtime.
    auto make =
        []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
      co_return desktop::Desktop::create(std::nullopt);
    };
    auto desktop = rt_.block_on(make());
    ASSERT_TRUE(desktop) << desktop.error().full_text();
    app_->state().manage(*desktop);
    stages::Stages::Processors processors = {std::make_shared<stages::detection::Processor>(),
                                             std::make_shared<stages::ocr::Processor>(),
                                             std::make_shared<stages::translation::Processor>(),
                                             std::make_shared<stages::inpainting::Processor>()};
    auto all = std::make_shared<const stages::Stages>(std::move(processors));
    // Every run the pipeline starts gets the same FixedContext of 2, because the factory returns
    // the one shared pointer.
    auto width = std::make_shared<pipeline::testing::FixedContext>(2);
    app_->state().manage(std::make_shared<pipeline::Pipeline>(
        all, [width] { return std::shared_ptr<pipeline::RunContext>(width); }));

    // The project gets three pages, each a grey PNG of shade 150, 160 or 170, added in one edit.
    // That edit is committed and the project made current before the test runs.
    auto created = rt_.block_on(app_->state().get<ProjectLibrary>()->create("Volume"));
    ASSERT_TRUE(created) << created.error().display();
    scene::Edit edit = created->snapshot().edit();
    const auto source = scene::AssetRole::create("source").value();
    for (int i = 0; i < 3; ++i) {
      scene::Page page{std::to_string(i + 1), kVolumeWidth, kVolumeHeight};
      const EntityId id = edit.add_page(page, scene::Position::Last{}).value();
      const auto png = pipeline::encode::png_grey(
                           pipeline::testing::page_image(static_cast<std::uint8_t>(150 + 10 * i)))
                           .value();
      ASSERT_TRUE(edit.set_asset(id, source, scene::AssetInput::create(png, "image/png", {})));
      pages_.push_back(id);
    }
    ASSERT_TRUE(rt_.block_on(created->commit(std::move(edit).finish().value())));
    ASSERT_TRUE(rt_.block_on(replace_project(app_, *std::move(created))));
  }
  // The override is dropped first so the context stops being used before the fixture's client and
  // service go away.
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  std::shared_ptr<stages::service::TovanaContext> context_;
  std::optional<stages::service::TovanaContext::Override> override_;
  storage::testing::TempDir dir_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Processing> processing_ = std::make_shared<Processing>();
  std::shared_ptr<testing::RecordingChannel> jobs_ = std::make_shared<testing::RecordingChannel>();
  std::vector<EntityId> pages_;
};

TEST_F(EndToEnd, AProcessCommandRunsTheWholeVolume) {
  Arguments args;
  // The whole project with the full operation; the command answers the new job's id as a string.
  args.push(Json{{"scope", "project"}}, nullptr);
  args.push(Json{{"operation", "full"}}, nullptr);
  auto started = rt_.block_on(processing::process(app_, std::move(args)));
  ASSERT_TRUE(started) << started.error().display();
  const std::string id = started->json().get<std::string>();

  std::optional<Json> end;
  // Waits up to 60000 one-millisecond sleeps for a record of this job whose state is no longer
  // running; a later record overwrites an earlier one.
  for (int i = 0; i < 60000 && !end; ++i) {
    for (const std::string& message : jobs_->messages()) {
      Json record = Json::parse(message);
      if (record["id"] == id && record["state"] != "running") end = record;
    }
    if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(end) << "the job never ended";
  EXPECT_EQ((*end)["state"], "finished") << end->dump();
  // Twelve work items for three pages and four stages, all completed with no failed pages.
  EXPECT_EQ((*end)["total"], 12);
  EXPECT_EQ((*end)["completed"], 12);
  EXPECT_EQ((*end)["failed"], Json::array());
  EXPECT_EQ((*end)["pages"], Json::array());

  auto current = app_->state().get<CurrentProject>();
  // The job has ended, so the project lock must be free.
  auto guard = current->try_lock();
  ASSERT_TRUE(guard);
  Project& project = *guard->project().value();
  // Every commit that changed the project is its own undo step.
  EXPECT_EQ(project.undo_steps().size(), (*end)["changes"].get<std::size_t>());
  EXPECT_GT(project.undo_steps().size(), 0u);
  const scene::Snapshot done = project.snapshot();
  // Every page must end with an English text group holding at least one layer, and each layer must
  // carry a translation.
  const auto en = scene::LanguageTag::create("en").value();
  for (const EntityId& page : pages_) {
    const auto group = done.page(page).value().text_group(en).value();
    ASSERT_TRUE(group.has_value()) << page.to_string();
    const std::vector<scene::TextLayerRef> layers = group->text_layers().value();
    ASSERT_FALSE(layers.empty()) << page.to_string();
    for (const scene::TextLayerRef& layer : layers)
      EXPECT_TRUE(layer.translation().value().has_value()) << page.to_string();
  }
}

}  // namespace
}  // namespace tovana::app
