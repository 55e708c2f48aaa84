// A whole run of a small project against the stand-in service with the small test detector
// models: detection, then reading, then translation, then cleaning and lettering, committed page
// by page onto a real session; the pages are then rendered and their pixels probed.

#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_decode.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/stages/cleaning/cleanup_image.hpp"
#include "pipeline/stages/cleaning/inpainting_stage.hpp"
#include "pipeline/stages/detection/detection_stage.hpp"
#include "pipeline/stages/reading/ocr_stage.hpp"
#include "pipeline/stages/translation/translation_stage.hpp"
#include "pipeline/tests/run_fixture.hpp"
#include "pipeline/tests/stand_in_volume.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "rasterizer/native.hpp"
#include "renderer/frame/render_pipeline.hpp"
#include "renderer/text/glyph_outlines.hpp"
#include "scene/components/layers.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovana::pipeline {
namespace {

using scene::EntityId;
namespace fs = std::filesystem;

// Folder of the small test detector models, given as a compile-time macro.
const fs::path kModels = TOVANA_PIPELINE_DETECTOR_MODELS;

constexpr std::uint32_t kWidth = testing::kVolumeWidth, kHeight = testing::kVolumeHeight;
using testing::kBalloon;
using testing::page_image;
using testing::stroke;

// What the run asks of the stage context, answered by the installed one.
class StageRunContext : public RunContext {
 public:
  // `width` is the concurrency the run reports; run() passes 2.
  explicit StageRunContext(std::shared_ptr<stages::service::TovanaContext> context,
                           std::size_t width)
      : context_(std::move(context)), width_(width) {}
  std::size_t concurrency() const override { return width_; }
  // Goes through to the shared context, which gives a page's marked value once.
  std::optional<double> take_over(const EntityId& page) override {
    return context_->take_over(page);
  }

 private:
  std::shared_ptr<stages::service::TovanaContext> context_;
  std::size_t width_;
};

class EndToEnd : public cloud::test::ClientFixture {
 protected:
  // Builds the context on the test detector, overrides the installed one with it and scripts the
  // service. It then creates a session and adds three pages in one commit.
  void SetUp() override {
    ClientFixture::SetUp();
    context_ =
        std::make_shared<stages::service::TovanaContext>(make_client(), kModels / "detector.onnx");
    // TearDown drops this first, before the client fixture's own teardown.
    override_.emplace(context_);
    script_service();

    auto created = rt_.block_on(scene::Session::create(dir_.path() / "project"));
    ASSERT_TRUE(created.has_value());
    session_.emplace(*std::move(created));
    scene::Edit edit = session_->snapshot().edit();
    const auto source = scene::AssetRole::create("source").value();
    for (int i = 0; i < 3; ++i) {
      const EntityId page = edit.add_page(scene::Page{std::to_string(i + 1), kWidth, kHeight},
                                          scene::Position::Last{})
                                .value();
      // Pages differ, so that the service tells them apart by the hash of their JPEG.
      const auto png =
          encode::png_grey(page_image(static_cast<std::uint8_t>(150 + 10 * i))).value();
      ASSERT_TRUE(edit.set_asset(page, source, scene::AssetInput::create(png, "image/png", {})));
      pages_.push_back(page);
    }
    // All three pages go in one commit, and the committer that run() uses is made only after it.
    auto done = rt_.block_on(session_->commit(std::move(edit).finish().value()));
    ASSERT_TRUE(done.has_value());
    committer_.emplace(*session_);
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  void script_service() { testing::script_volume_service(service_); }

  // Runs all four stages over the whole project into English with a concurrency of 2.
  tl::expected<Report, PipelineError> run() {
    stages::Stages::Processors processors = {std::make_shared<stages::detection::Processor>(),
                                             std::make_shared<stages::ocr::Processor>(),
                                             std::make_shared<stages::translation::Processor>(),
                                             std::make_shared<stages::inpainting::Processor>()};
    auto all = std::make_shared<const stages::Stages>(std::move(processors));
    auto context = std::make_shared<StageRunContext>(context_, 2);
    // The factory hands out the same context each time it is asked.
    Pipeline pipeline(all, [context] { return std::shared_ptr<RunContext>(context); });
    request::Request request(scope::Project(),
                             request::Operation::Stages({Stage::Detection, Stage::Ocr,
                                                         Stage::Translation, Stage::Inpainting}));
    request.target_language = "en";
    return rt_.block_on(pipeline.execute(session_->snapshot(), std::move(request), *committer_));
  }

  // The page as the renderer draws it in the edition, rasterized, written as a PNG and read back.
  pixels::Rgba8 rendered(const scene::Snapshot& at, const EntityId& page) {
    // Uses only the built-in font set.
    const renderer::Renderer renderer = renderer::Renderer::with_typesetting(
        renderer::TypesettingConfig{},
        renderer::Fonts::with_set(renderer::FontSet::builtin(), std::nullopt));
    auto frame = rt_.block_on(
        renderer::render(renderer, at, page, scene::LanguageTag::create("en").value()));
    EXPECT_TRUE(frame.has_value()) << frame.error().text();
    if (!frame) return {};
    auto compiled = frame->raster_frame();
    EXPECT_TRUE(compiled.has_value()) << compiled.error().text();
    auto rasterizer = rasterizer::native::Rasterizer::create(
        renderer::harfbuzz_glyph_outlines(), rasterizer::gpu::Instance(),
        [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_TRUE(rasterizer.has_value()) << rasterizer.error().message();
    if (!compiled || !rasterizer) return {};
    auto raster = (*rasterizer)->rasterize(*compiled, 1, 0);
    EXPECT_TRUE(raster.has_value()) << raster.error().message();
    if (!raster) return {};
    // The raster is premultiplied; it is unpremultiplied before encoding so the PNG holds straight
    // colours.
    const pixels::Rgba8 straight(raster->image.width, raster->image.height,
                                 raster->image.unpremultiplied());
    // Goes through PNG encoding and the image decoder, so the probes read what a decoded file
    // holds.
    const auto png = encode::png_rgba(straight).value();
    auto decoded = images::decode(png);
    EXPECT_TRUE(decoded.has_value());
    return pixels::to_rgba8(*decoded);
  }

  std::shared_ptr<stages::service::TovanaContext> context_;
  std::optional<stages::service::TovanaContext::Override> override_;
  storage::testing::TempDir dir_;
  std::optional<scene::Session> session_;
  std::optional<testing::SessionCommitter> committer_;
  std::vector<EntityId> pages_;
};

TEST_F(EndToEnd, AThreePageProjectIsDetectedReadTranslatedCleanedAndLettered) {
  auto report = run();
  ASSERT_TRUE(report.has_value()) << report.error().full_message();
  // Four stages on three pages make 12 units, all completed, with nothing failed, blocked or over.
  EXPECT_EQ(report->total, 12u);
  EXPECT_EQ(report->completed, report->total);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_TRUE(report->blocked.empty());
  EXPECT_TRUE(report->over.empty());

  const scene::Snapshot done = session_->snapshot();
  EXPECT_EQ(report->revision, done.revision());
  const auto en = scene::LanguageTag::create("en").value();
  // Every text layer on each page needs a Japanese source and an English translation.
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
  // Cleaned and lettered: the source's strokes are gone from the rendered page, and the
  // translation is drawn in its lettered box inside the balloon.
  // (The test detector also finds a second text on the plain ground beside the balloon; it is
  // filled and lettered too.)
  for (const EntityId& page : pages_) {
    const auto group = done.page(page).value().text_group(en).value();
    const std::vector<scene::TextLayerRef> layers = group->text_layers().value();
    // Bounding box of one lettered layer, started inverted so that the first point sets it.
    struct Lettered {
      double x0 = kWidth, y0 = kHeight, x1 = 0, y1 = 0;
      // Pixel x covers [x, x+1) and counts if it overlaps the box at all. With x0 = 10.5 and x1 =
      // 20, pixels 10 to 19 count.
      bool contains(std::uint32_t x, std::uint32_t y) const {
        return x + 1 > x0 && x < x1 && y + 1 > y0 && y < y1;
      }
    };
    std::vector<Lettered> boxes;
    for (const scene::TextLayerRef& layer : layers) {
      const auto box = done.component<scene::Geometry>(layer.id()).value();
      ASSERT_TRUE(box.has_value()) << "a layer of page " << page.to_string() << " was not lettered";
      ASSERT_TRUE(done.component<scene::Typography>(layer.id()).value().has_value());
      Lettered b;
      for (const scene::Point& p : box->points) {
        b.x0 = std::min(b.x0, p.x);
        b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x);
        b.y1 = std::max(b.y1, p.y);
      }
      boxes.push_back(b);
    }
    // The balloon's layer is lettered inside the balloon.
    const auto in_balloon = std::find_if(boxes.begin(), boxes.end(), [](const Lettered& b) {
      return b.x0 >= kBalloon.x0 && b.x1 <= kBalloon.x1 && b.y0 >= kBalloon.y0 &&
             b.y1 <= kBalloon.y1;
    });
    ASSERT_NE(in_balloon, boxes.end()) << "page " << page.to_string();
    const Lettered balloon_box = *in_balloon;

    const pixels::Rgba8 image = rendered(done, page);
    ASSERT_EQ(image.width(), kWidth);
    ASSERT_EQ(image.height(), kHeight);
    // A pixel is dark when all three colour channels are under 96.
    const auto dark = [&](std::uint32_t x, std::uint32_t y) {
      return image.at(x, y, 0) < 96 && image.at(x, y, 1) < 96 && image.at(x, y, 2) < 96;
    };
    // One pass over the page counts stroke pixels, strokes no longer dark, dark pixels in the
    // balloon's box and dark pixels outside every lettered box.
    std::size_t strokes = 0, strokes_gone = 0, lettered = 0, stray = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (stroke(x, y)) {
          ++strokes;
          if (!dark(x, y)) ++strokes_gone;
        }
        if (!dark(x, y)) continue;
        if (balloon_box.contains(x, y)) ++lettered;
        if (std::none_of(boxes.begin(), boxes.end(),
                         [&](const Lettered& b) { return b.contains(x, y); }))
          ++stray;
      }
    }
    // More than half the strokes must be gone, and more than 20 dark pixels must lie in the
    // balloon's box. No dark pixel may fall outside the lettered boxes, so a surviving stroke
    // outside them also fails.
    EXPECT_GT(strokes_gone, strokes / 2) << "page " << page.to_string();
    EXPECT_GT(lettered, 20u) << "page " << page.to_string();
    EXPECT_EQ(stray, 0u) << "page " << page.to_string();
  }

  // One segmentation, one read and one translation per page.
  EXPECT_EQ(service_.requests("POST", "/tickets/segment").size(), 3u);
  EXPECT_EQ(service_.requests("POST", "/tickets/read").size(), 3u);
  EXPECT_EQ(service_.requests("POST", "/tickets/translate").size(), 3u);
}

}  // namespace
}  // namespace tovana::pipeline
