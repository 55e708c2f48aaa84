#pragma once
// An application handle as the commands and jobs see it: a library in a temporary folder, the
// open-project slot, the processing table, the three channels (each recording what it is sent),
// the canvas, and a pipeline over stage processors whose every answer the test decides.

#include "app/commands/lifecycle/session.hpp"
#include "app/interface/channel.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/job_start.hpp"
#include "app/jobs/lettering_font.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/project_library.hpp"
#include "app/project/current_project.hpp"
#include "app/tests/channels.hpp"
#include "desktop/desktop.hpp"
#include "desktop/frame_source.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tests/run_fixture.hpp"
#include "renderer/frame/renderer.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovana::app::testing {

using Json = nlohmann::ordered_json;
using pipeline::testing::FakeProcessors;

// The renderer's frames, with a hook that runs as a page starts to render.
class GatedSource final : public desktop::FrameSource {
 public:
  explicit GatedSource(std::shared_ptr<desktop::FrameSource> inner) : inner_(std::move(inner)) {}
  runtime::Task<tl::expected<renderer::Frame, renderer::Error>> render(
      const scene::Snapshot& snapshot, scene::EntityId page, scene::LanguageTag language) override {
    if (on_render) on_render();
    auto frame = co_await inner_->render(snapshot, page, std::move(language));
    co_return frame;
  }
  runtime::Task<tl::expected<renderer::Frame, renderer::Error>> update(
      renderer::Frame previous, const scene::Snapshot& snapshot,
      const scene::Change& change) override {
    auto frame = co_await inner_->update(std::move(previous), snapshot, change);
    co_return frame;
  }
  void discard_retained_nodes() override { inner_->discard_retained_nodes(); }
  renderer::MemoryReport memory() const override { return inner_->memory(); }

  std::function<void()> on_render;

 private:
  std::shared_ptr<desktop::FrameSource> inner_;
};

class JobFixture : public ::testing::Test {
 protected:
  // `pipeline` false: as before the start-up task has set the pipeline up.
  explicit JobFixture(std::size_t width = 1, bool pipeline = true)
      : app_(std::make_shared<AppHandle>(rt_)) {
    app_->state().manage(current_);
    app_->state().manage(processing_);
    // The canvas and project channels share one recording, so that their order shows.
    auto canvas = std::make_shared<CanvasChannel>();
    canvas->fill(session_messages_);
    app_->state().manage(canvas);
    auto jobs = std::make_shared<JobChannel>();
    jobs->fill(job_messages_);
    app_->state().manage(jobs);
    auto project = std::make_shared<ProjectChannel>();
    project->fill(session_messages_);
    app_->state().manage(project);
    auto font = std::make_shared<LetteringFont>();
    font->ensure = [this](std::shared_ptr<desktop::Desktop>,
                          std::string language) -> runtime::Task<tl::expected<void, Error>> {
      std::optional<std::string> failure;
      {
        std::lock_guard lock(font_mutex_);
        fonts_ensured_.push_back(language);
        failure = font_failure_;
      }
      if (failure) co_return tl::unexpected(Error(*failure));
      co_return tl::expected<void, Error>();
    };
    app_->state().manage(font);
    auto library = ProjectLibrary::make_in(dir_.path());
    EXPECT_TRUE(library);
    app_->state().manage(std::make_shared<ProjectLibrary>(*std::move(library)));
    // The renderer is made inside the runtime.
    auto make = []() -> runtime::Task<tl::expected<renderer::Renderer, renderer::Error>> {
      co_return renderer::Renderer::with_font_folder(std::nullopt);
    };
    auto made = rt_.block_on(make());
    EXPECT_TRUE(made);
    if (made) {
      source_ = std::make_shared<GatedSource>(desktop::renderer_source(*made));
      auto no_gpu = []() -> tl::expected<desktop::SharedRasterizer, desktop::Error> {
        return tl::unexpected(desktop::Error::message("no rasterizer in these tests"));
      };
      desktop_ = std::make_shared<desktop::Desktop>(*std::move(made), source_, no_gpu);
      app_->state().manage(desktop_);
    }
    auto context = std::make_shared<pipeline::testing::FixedContext>(width);
    if (pipeline)
      app_->state().manage(std::make_shared<pipeline::Pipeline>(processors_->stages(), [context] {
        return std::shared_ptr<pipeline::RunContext>(context);
      }));
  }

  ProjectLibrary& library() { return *app_->state().get<ProjectLibrary>(); }

  // Creates the named project with `pages` pages in the library and makes it the open one.
  std::vector<scene::EntityId> open_new(const std::string& name, std::size_t pages) {
    auto created = rt_.block_on(library().create(name));
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    scene::Edit edit = created->snapshot().edit();
    std::vector<scene::EntityId> ids;
    for (std::size_t i = 0; i < pages; ++i) {
      scene::Page page;
      page.label = std::to_string(i + 1);
      page.width = 80;
      page.height = 120;
      ids.push_back(edit.add_page(page, scene::Position::Last{}).value());
    }
    if (pages > 0) {
      auto done = rt_.block_on(created->commit(std::move(edit).finish().value()));
      EXPECT_TRUE(done);
      created->set_active_page(ids.front());
    }
    auto replaced = rt_.block_on(replace_project(app_, *std::move(created)));
    EXPECT_TRUE(replaced) << (replaced ? "" : replaced.error().display());
    return ids;
  }

  // The open project, for a test that runs no command meanwhile.
  Project& project() {
    auto guard = current_->try_lock();
    EXPECT_TRUE(guard);
    return *guard->project().value();
  }
  bool open() {
    auto guard = current_->try_lock();
    EXPECT_TRUE(guard);
    return guard->slot().has_value();
  }

  // A command's JSON answer.
  tl::expected<Json, Error> run(const Body& body, std::vector<Json> values = {}) {
    Arguments args;
    for (Json& value : values)
      args.push(std::move(value), nullptr);
    return rt_.block_on(body(app_, std::move(args))).map([](const CommandValue& v) {
      return v.json();
    });
  }

  tl::expected<JobId, Error> start(JobStart start) {
    return rt_.block_on(start_job(app_, std::move(start)));
  }

  // The records published for `job`, in order.
  // The messages of the canvas and project channels, in order: "canvas", "null" or the project's
  // name.
  std::vector<std::string> session() const {
    std::vector<std::string> out;
    for (const std::string& message : session_messages_->messages()) {
      Json value = Json::parse(message);
      if (value.is_null()) {
        out.push_back("null");
      } else if (value.contains("generation")) {
        out.push_back("canvas");
      } else {
        out.push_back(value["name"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> fonts_ensured() {
    std::lock_guard lock(font_mutex_);
    return fonts_ensured_;
  }

  std::vector<Json> records(const JobId& job) const {
    std::vector<Json> out;
    for (const std::string& message : job_messages_->messages()) {
      Json record = Json::parse(message);
      if (record["id"] == job.to_string()) out.push_back(std::move(record));
    }
    return out;
  }
  // The job's final record, once its task has published it; none after a long wait.
  std::optional<Json> wait_end(const JobId& job) {
    for (int i = 0; i < 20000; ++i) {
      auto all = records(job);
      if (!all.empty() && all.back()["state"] != "running") return all.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // Waits until nothing runs any more.
  void wait_idle() {
    for (int i = 0; i < 20000 && !processing_->idle(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The task removes its stop token before it takes its record out and publishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  runtime::Runtime rt_{pipeline::testing::small_runtime()};
  storage::testing::TempDir dir_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<CurrentProject> current_ = std::make_shared<CurrentProject>();
  std::shared_ptr<Processing> processing_ = std::make_shared<Processing>();
  std::shared_ptr<RecordingChannel> session_messages_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingChannel> job_messages_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<GatedSource> source_;
  std::shared_ptr<desktop::Desktop> desktop_;
  std::mutex font_mutex_;
  std::vector<std::string> fonts_ensured_;
  std::optional<std::string> font_failure_;
  std::shared_ptr<FakeProcessors> processors_ = std::make_shared<FakeProcessors>();
};

}  // namespace tovana::app::testing
