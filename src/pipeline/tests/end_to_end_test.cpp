// A whole run of a small project against the stand-in service with the small test detector
// models: detection, then reading, then translation, committed page by page onto a real session.

#include "pipeline/detection_stage.hpp"
#include "pipeline/image_encode.hpp"
#include "pipeline/ocr_stage.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tests/run_fixture.hpp"
#include "pipeline/tovana_context.hpp"
#include "pipeline/translation_stage.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovana::pipeline {
namespace {

using cloud::testing::Reply;
using scene::EntityId;
namespace fs = std::filesystem;

const fs::path kModels = TOVANA_PIPELINE_DETECTOR_MODELS;

// What the run asks of the stage context, answered by the installed one.
class StageRunContext : public RunContext {
 public:
  explicit StageRunContext(std::shared_ptr<stages::tovana::TovanaContext> context,
                           std::size_t width)
      : context_(std::move(context)), width_(width) {}
  std::size_t concurrency() const override { return width_; }
  std::optional<double> take_over(const EntityId& page) override {
    return context_->take_over(page);
  }

 private:
  std::shared_ptr<stages::tovana::TovanaContext> context_;
  std::size_t width_;
};

// Never reached: the run stops before cleaning.
class NoCleaning : public stages::StageProcessor {
 public:
  std::string_view model() const override { return stages::kModel; }
  tl::expected<bool, ErrorChain> skip(const stages::StageInput&) const override { return true; }
  runtime::Task<stages::PatchResult> process(stages::StageInput) const override {
    co_return tl::make_unexpected(ErrorChain("cleaning is not part of this run"));
  }
};

class EndToEnd : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    context_ =
        std::make_shared<stages::tovana::TovanaContext>(make_client(), kModels / "detector.onnx");
    override_.emplace(context_);
    script_service();

    auto created = rt_.block_on(scene::Session::create(dir_.path() / "project"));
    ASSERT_TRUE(created.has_value());
    session_.emplace(*std::move(created));
    scene::Edit edit = session_->snapshot().edit();
    const auto source = scene::AssetRole::create("source").value();
    for (int i = 0; i < 3; ++i) {
      const EntityId page =
          edit.add_page(scene::Page{std::to_string(i + 1), 200, 160}, scene::Position::Last{})
              .value();
      // Pages differ, so that the service tells them apart by the hash of their JPEG.
      resize::Grey8 image(200, 160);
      for (auto& v : image.samples())
        v = static_cast<std::uint8_t>(200 + 10 * i);
      const auto png = encode::png_grey(image).value();
      ASSERT_TRUE(edit.set_asset(page, source, scene::AssetInput::create(png, "image/png", {})));
      pages_.push_back(page);
    }
    auto done = rt_.block_on(session_->commit(std::move(edit).finish().value()));
    ASSERT_TRUE(done.has_value());
    committer_.emplace(*session_);
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  void script_service() {
    service_.answer("GET", "/api/v1/models",
                    {Reply::json(R"({"models":[{"id":"m1","readPagePrice":1,"pagePrice":1,)"
                                 R"("linePrice":0.1,"base":true}],"default":"m1"})")});
    service_.answer("POST", "/api/v1/segment", [this](const cloud::testing::Request&) {
      const std::string id = fmt::format("page-{}", ++segmented_);
      return service_.ticket_reply("segment", {{"pageId", id}, {"credits", 1}, {"charged", true}});
    });
    service_.answer("POST", "/tickets/segment", [](const cloud::testing::Request&) {
      return Reply::json(nlohmann::json{{"bubbles", nlohmann::json::array()},
                                        {"sfx", nlohmann::json::array()},
                                        {"glyphs", nlohmann::json::array()}});
    });
    service_.answer("POST", "/api/v1/read", [this](const cloud::testing::Request&) {
      return service_.ticket_reply("read");
    });
    service_.answer("POST", "/tickets/read", [](const cloud::testing::Request& r) {
      nlohmann::json segments = nlohmann::json::array();
      for (std::size_t k = 1; k < r.parts.size(); ++k)
        segments.push_back({{"id", k}, {"kind", "dialogue"}, {"source", fmt::format("行{}", k)}});
      return Reply::json(nlohmann::json{{"segments", segments}});
    });
    service_.answer("POST", "/api/v1/translate", [this](const cloud::testing::Request&) {
      return service_.ticket_reply("translate", {{"model", "m1"}});
    });
    service_.answer("POST", "/tickets/translate", [](const cloud::testing::Request& r) {
      const auto request = nlohmann::json::parse(r.parts.at(0).data);
      nlohmann::json lines = nlohmann::json::array();
      for (const auto& line : request["lines"]) {
        lines.push_back(
            {{"id", line["id"]}, {"translation", "line " + line["source"].get<std::string>()}});
      }
      return Reply::json(nlohmann::json{{"lines", lines}});
    });
  }

  tl::expected<Report, PipelineError> run() {
    stages::Stages::Processors processors = {std::make_shared<stages::detection::Processor>(),
                                             std::make_shared<stages::ocr::Processor>(),
                                             std::make_shared<stages::translation::Processor>(),
                                             std::make_shared<NoCleaning>()};
    auto all = std::make_shared<const stages::Stages>(std::move(processors));
    auto context = std::make_shared<StageRunContext>(context_, 2);
    Pipeline pipeline(all, [context] { return std::shared_ptr<RunContext>(context); });
    request::Request request(
        scope::Project(),
        request::Operation::Stages({Stage::Detection, Stage::Ocr, Stage::Translation}));
    request.target_language = "en";
    return rt_.block_on(pipeline.execute(session_->snapshot(), std::move(request), *committer_));
  }

  std::shared_ptr<stages::tovana::TovanaContext> context_;
  std::optional<stages::tovana::TovanaContext::Override> override_;
  storage::testing::TempDir dir_;
  std::optional<scene::Session> session_;
  std::optional<testing::SessionCommitter> committer_;
  std::vector<EntityId> pages_;
  int segmented_ = 0;
};

TEST_F(EndToEnd, AThreePageProjectIsDetectedReadAndTranslated) {
  auto report = run();
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  EXPECT_EQ(report->total, 9u);
  EXPECT_EQ(report->completed, report->total);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_TRUE(report->blocked.empty());
  EXPECT_TRUE(report->over.empty());

  const scene::Snapshot done = session_->snapshot();
  EXPECT_EQ(report->revision, done.revision());
  const auto en = scene::LanguageTag::create("en").value();
  for (const EntityId& page : pages_) {
    const auto group = done.page(page).value().text_group(en).value();
    ASSERT_TRUE(group.has_value()) << page.to_string();
    const std::vector<scene::TextLayerRef> layers = group->text_layers().value();
    ASSERT_FALSE(layers.empty()) << page.to_string();
    for (const scene::TextLayerRef& layer : layers) {
      const auto source = layer.content().value().source().value();
      ASSERT_TRUE(source.has_value());
      EXPECT_EQ(source->language, scene::LanguageTag::create("ja").value());
      const auto translation = layer.translation().value();
      ASSERT_TRUE(translation.has_value())
          << "a layer of page " << page.to_string() << " went untranslated";
      // Lettered in capitals for English.
      EXPECT_EQ(translation->text.value, "LINE " + source->text.value);
      EXPECT_EQ(translation->language, en);
    }
  }
  // One segmentation, one read and one translation per page.
  EXPECT_EQ(service_.requests("POST", "/tickets/segment").size(), 3u);
  EXPECT_EQ(service_.requests("POST", "/tickets/read").size(), 3u);
  EXPECT_EQ(service_.requests("POST", "/tickets/translate").size(), 3u);
}

}  // namespace
}  // namespace tovana::pipeline
