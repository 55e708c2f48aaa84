// The detection stage: the merge of the planner's texts into detections, and the processor's
// whole road for one page against the stand-in service, with the local boxes fed by the test.

#include "pipeline/stages/detection/detection_stage.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_decode.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/detection/closed_mask.hpp"
#include "pipeline/stages/detection/detect.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "scene/components/analysis.hpp"
#include "scene/edit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::pipeline::stages {
namespace {

using cloud::testing::Reply;
using detection::LayoutDetection;
using detection::LayoutDetections;
using detection::MaskBounds;
using scene::EntityId;

// Corners go (x0, y0), (x1, y0), (x1, y1), (x0, y1), so one call gives the closed four-point
// outline used for both bubbles and glyphs.
page::Polygon rect_polygon(float x0, float y0, float x1, float y1) {
  return page::Polygon{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// The labels of the page's regions, in order.
std::vector<std::string> labels(const scene::Snapshot& snapshot, const EntityId& page) {
  // Each region below the page adds its label in the order descendants() returns them. Entities
  // without a Region component are skipped. The value() calls throw if the snapshot query fails,
  // which ends the test.
  std::vector<std::string> out;
  const std::vector<EntityId> below = snapshot.descendants(page).value();
  for (const EntityId& id : below)
    if (auto region = snapshot.component<scene::Region>(id).value()) out.push_back(*region->label);
  return out;
}

// Counts every non-zero byte, so the result does not depend on which value the stage writes for a
// set pixel.
std::size_t count_set(const LayoutDetection& d) {
  return static_cast<std::size_t>(
      std::count_if(d.mask.begin(), d.mask.end(), [](std::uint8_t v) { return v != 0; }));
}

// A white 200 x 120 page with a dark 10 x 10 block at (20, 20) and another at (70, 20).
resize::Grey8 synthetic_page() {
  // Each block covers x 20..29 (and 70..79) by y 20..29, which is 100 dark pixels of value 10, so
  // any test box can be checked against exactly 100.
  resize::Grey8 grey(200, 120);
  std::fill(grey.samples().begin(), grey.samples().end(), 255);
  for (std::uint32_t y = 20; y < 30; ++y)
    for (std::uint32_t x = 20; x < 30; ++x) {
      grey.at(x, y) = 10;
      grey.at(x + 50, y) = 10;
    }
  return grey;
}

// Output order is kept bubbles, then texts, then panels. The first bubble has no text pointing at
// it and is dropped, so the second bubble becomes index 0. The first text's bubble index 1 becomes
// parent 0. MaskBounds reads as x, y, width, height: 10..40 gives {10, 10, 30, 30}.
TEST(ToDetections, BubblesThenTextsThenPanels) {
  const resize::Grey8 grey = synthetic_page();
  page::PageLayout layout;
  layout.bubbles = {rect_polygon(0, 0, 5, 5),       // no text points at it
                    rect_polygon(10, 10, 40, 40)};  // holds the first block
  layout.texts = {page::LayoutText{1, page::Box{15, 15, 35, 35}, false},
                  page::LayoutText{std::nullopt, page::Box{-5, 100, 230, 130}, true}};
  const std::vector<page::Box> panels = {page::Box{90, 50, 95, 200}};
  const LayoutDetections out = service::detect::to_detections(grey, layout, {}, panels);
  EXPECT_EQ(out.width, 200u);
  EXPECT_EQ(out.height, 120u);
  ASSERT_EQ(out.detections.size(), 4u);

  const LayoutDetection& bubble = out.detections[0];
  EXPECT_EQ(bubble.kind, "bubble");
  EXPECT_EQ(bubble.outline, layout.bubbles[1].points);
  EXPECT_EQ(bubble.bounds, (MaskBounds{10, 10, 30, 30}));
  EXPECT_EQ(bubble.parent, std::nullopt);

  // Inside the bubble only dark pixels of the eroded interior count: the block.
  const LayoutDetection& inside = out.detections[1];
  EXPECT_EQ(inside.kind, "text");
  EXPECT_EQ(inside.parent, std::optional<std::size_t>(0));
  // The box 15..35 gives a 20 x 20 mask whose rows start at page x 15. Page pixel (20, 20) is
  // therefore row 5, column 5, which is index 5 * 20 + 5.
  EXPECT_EQ(inside.bounds, (MaskBounds{15, 15, 20, 20}));
  EXPECT_EQ(count_set(inside), 100u);
  EXPECT_EQ(inside.mask[5 * 20 + 5], 255);  // page pixel (20, 20)
  EXPECT_EQ(inside.mask[0], 0);

  // Clamped to the page; no glyphs and no dark pixels leave the whole box set.
  const LayoutDetection& outside = out.detections[2];
  // The box -5..230 by 100..130 is cut to 0..200 by 100..120, so the mask is 200 x 20 and all 4000
  // bytes are set.
  EXPECT_EQ(outside.rect, (page::Box{0, 100, 200, 120}));
  EXPECT_EQ(outside.bounds, (MaskBounds{0, 100, 200, 20}));
  EXPECT_TRUE(outside.sfx);
  EXPECT_EQ(count_set(outside), outside.mask.size());

  const LayoutDetection& panel = out.detections[3];
  EXPECT_EQ(panel.kind, "panel");
  // The panel's y 50..200 is cut to the page height of 120, giving 5 x 70 = 350 set pixels with no
  // glyph or dark-pixel test.
  EXPECT_EQ(panel.rect, (page::Box{90, 50, 95, 120}));
  EXPECT_EQ(count_set(panel), 350u);
}

// One text box with no bubble, run against several glyph sets. Glyphs that cover too much or too
// little of the box are ignored in favour of its dark pixels, and a box with no dark pixels falls
// back to being filled whole.
TEST(ToDetections, GlyphsOutsideBubblesAndTheirFallbacks) {
  const resize::Grey8 grey = synthetic_page();
  page::PageLayout layout;
  // The box holds the block at (70, 20): 100 dark pixels of 400.
  layout.texts = {page::LayoutText{std::nullopt, page::Box{65, 15, 85, 35}, false}};
  struct Case {
    std::vector<page::Polygon> glyphs;
    std::size_t set;
  };
  const std::vector<Case> cases = {
      // Glyphs over a quarter of the box: taken as they are (6 x 6 pixels, edges included).
      {{rect_polygon(66, 16, 71, 21)}, 36},
      // Over 60 %: the dark pixels instead.
      {{rect_polygon(65, 15, 85, 35)}, 100},
      // 2 % or less (one pixel), or none overlapping: the dark pixels.
      {{rect_polygon(80, 30, 80.5F, 30.5F)}, 100},
      {{rect_polygon(0, 0, 5, 5)}, 100},
  };
  // Each case runs on the same grey page and layout, so only the glyph polygons change the count.
  for (const Case& c : cases) {
    const LayoutDetections out = service::detect::to_detections(grey, layout, c.glyphs, {});
    ASSERT_EQ(out.detections.size(), 1u);
    EXPECT_EQ(count_set(out.detections[0]), c.set);
  }
  // No dark pixel either: the whole box.
  layout.texts[0].area = page::Box{40, 40, 60, 60};
  const LayoutDetections blank = service::detect::to_detections(grey, layout, {}, {});
  EXPECT_EQ(count_set(blank.detections[0]), 400u);
}

TEST(SegmentInput, TheSameImageGivesTheSameBytes) {
  // Sample values are i * 31 cut to 8 bits, a pattern the JPEG encoder cannot compress to nothing.
  // This makes byte equality across the two calls a real check of determinism.
  resize::Rgb8 image(2000, 1000);
  for (std::size_t i = 0; i < image.samples().size(); ++i)
    image.samples()[i] = static_cast<std::uint8_t>(i * 31);
  const resize::AnyImage any = image;
  const auto first = service::detect::segment_input(any).value();
  const auto second = service::detect::segment_input(any).value();
  EXPECT_EQ(first.jpeg, second.jpeg);
  // The 2000 x 1000 image comes back at scale 0.8, and decoding the JPEG confirms 1600 x 800.
  EXPECT_FLOAT_EQ(first.scale, 0.8F);
  const resize::AnyImage decoded = images::decode(first.jpeg).value();
  EXPECT_EQ(resize::width_of(decoded), 1600u);
  EXPECT_EQ(resize::height_of(decoded), 800u);
}

// Boxes the test decides, and the images the stage showed the detector.
class FedDetector : public service::detect::LocalDetector {
 public:
  // Records the image before checking `failure`, so failing calls also appear in `seen`. The lock
  // lets concurrent calls from the stage append safely. On success it returns a copy of `boxes`.
  tl::expected<std::vector<detector::Detection>, ErrorChain> detect(
      const resize::AnyImage& image) const override {
    std::lock_guard lock(mutex_);
    seen.push_back(pixels(image));
    if (failure) return tl::make_unexpected(ErrorChain(*failure));
    return boxes;
  }
  // Flattens whichever image type the variant holds into one byte per sample, keeping the channel
  // interleaving. A grey page therefore gives width * height bytes and RGBA gives four times as
  // many.
  static std::vector<std::uint8_t> pixels(const resize::AnyImage& image) {
    return std::visit(
        [](const auto& i) {
          std::vector<std::uint8_t> out;
          for (auto v : i.samples())
            out.push_back(static_cast<std::uint8_t>(v));
          return out;
        },
        image);
  }

  // Returned unchanged on every successful call; tests replace it before running the stage.
  std::vector<detector::Detection> boxes;
  // When set, every call fails with exactly this message.
  std::optional<std::string> failure;
  // Mutable because detect() is const. It is written under `mutex_`.
  mutable std::vector<std::vector<std::uint8_t>> seen;
  mutable std::mutex mutex_;
};

// Each test gets the stub service, the async runtime, the log capture and a client from
// ClientFixture. On top of these it builds a context installed through an override and a scene
// holding one page.
class DetectionStage : public cloud::test::ClientFixture {
 protected:
  // The empty TestBody lets the abstract SceneFixture exist as a member. The using declarations
  // make its protected scene and snapshot reachable from this fixture.
  struct Scenes : testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::scene_;
    using SceneFixture::snap;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    // The processors built in process() take `fed_`, so detection there goes through FedDetector
    // and not through a model loaded from this path.
    context_ = std::make_shared<service::TovanaContext>(make_client(), "no-detector.onnx");
    // The override installs `context_` for the stage. TearDown resets it before the client fixture
    // is torn down, and FailuresOfTheWay resets it to show the error when no context is installed.
    override_.emplace(context_);
    scenes_.scene_.page(page_);
    // The single base model is also the default, and the segment request is expected to name it as
    // "m1".
    service_.answer("GET", "/api/v1/models",
                    {Reply::json(R"({"models":[{"id":"m1","readPagePrice":1,"pagePrice":1,)"
                                 R"("linePrice":0.1,"base":true}],"default":"m1"})")});
    // Returns a ticket whose page id "p-1" later shows up in context_->page_id().
    service_.answer("POST", "/api/v1/segment", [this](const cloud::testing::Request&) {
      return service_.ticket_reply("segment",
                                   {{"pageId", "p-1"}, {"credits", 1}, {"charged", true}});
    });
    // Replies with `segmentation_` as it is at call time, so a test can edit that member before
    // calling process().
    service_.answer("POST", "/tickets/segment",
                    [this](const cloud::testing::Request&) { return Reply::json(segmentation_); });
    // A text box inside one bubble; the bubble is a box of the page.
    fed_->boxes = {detector::Detection{0.9F, {20, 20, 30, 30}, detector::DetectionKind::kText},
                   detector::Detection{0.8F, {0, 0, 100, 60}, detector::DetectionKind::kBubble}};
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  // The page with a grey PNG of synthetic_page() as its source, and `extra` done by the user.
  scene::Snapshot with_source(const std::function<void(scene::Edit&)>& extra = {}) {
    // Every call starts from the bare scene snapshot, so two calls give equivalent pages no matter
    // what earlier process() calls produced.
    const scene::Snapshot base = scenes_.snap();
    scene::Edit edit = base.edit();
    const auto png = encode::png_grey(synthetic_page()).value();
    const scene::AssetRole source = scene::AssetRole::create("source").value();
    EXPECT_TRUE(
        edit.set_asset(page_, source, scene::AssetInput::create(png, "image/png", {})).has_value());
    if (extra) extra(edit);
    const scene::Patch patch = std::move(edit).finish().value();
    return base.preview(&patch).value();
  }

  tl::expected<scene::Snapshot, ErrorChain> process(const scene::Snapshot& snapshot,
                                                    std::optional<scope::Bounds> region = {}) {
    // A fresh ImageCache per run keeps one run's decoded images from being reused by the next.
    StageInput input(snapshot, page_, std::make_shared<images::ImageCache>(), "en");
    input.region = region;
    const detection::Processor processor(fed_);
    // The stage's output is a patch that is previewed on the same snapshot it was given. Errors
    // from either step are returned and not thrown, so tests can inspect their messages.
    auto patch = rt_.block_on(processor.process(std::move(input)));
    if (!patch) return tl::make_unexpected(std::move(patch).error());
    auto after = snapshot.preview(&*patch);
    if (!after) return tl::make_unexpected(ErrorChain(after.error()));
    return *std::move(after);
  }

  // One entry per upload to the segment ticket, in request order, holding the first multipart
  // part's bytes.
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests("POST", "/tickets/segment"))
      out.push_back(r.parts.at(0).data);
    return out;
  }

  // One square bubble 10..40 and no sfx or glyphs. Its area, 30 * 30 = 900, is what the debug line
  // in DebugLinesWithTheVariableSetAtAll prints.
  nlohmann::json segmentation_ = {{"bubbles", {{{10, 10}, {40, 10}, {40, 40}, {10, 40}}}},
                                  {"sfx", nlohmann::json::array()},
                                  {"glyphs", nlohmann::json::array()}};
  std::shared_ptr<service::TovanaContext> context_;
  std::optional<service::TovanaContext::Override> override_;
  std::shared_ptr<FedDetector> fed_ = std::make_shared<FedDetector>();
  Scenes scenes_;
  const EntityId page_ = testing::eid(1);
};

TEST_F(DetectionStage, WritesThePageAndTellsTheContext) {
  const scene::Snapshot after = process(with_source()).value();

  // The detector's bubble box (0, 0, 100, 60) comes out as a panel. The text box (20, 20, 30, 30)
  // lies inside the service's bubble and comes out as text.
  const std::vector<std::string> kinds = labels(after, page_);
  // The detector's bubble box is a panel; the service's bubble holds the text.
  EXPECT_EQ(kinds, (std::vector<std::string>{"bubble", "text", "panel"}));

  const std::vector<std::string> sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::uint8_t> jpeg(sent[0].begin(), sent[0].end());
  // The hash of the exact uploaded JPEG must match both the Segmented component on the page and
  // the context's record of the page.
  const std::string hash = cloud::Client::image_hash(jpeg);
  const auto mark = after.component<segmented::Segmented>(page_).value();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->image_hash, hash);
  EXPECT_EQ(mark->signature, "");
  EXPECT_EQ(context_->page_hash(page_), hash);
  EXPECT_EQ(context_->page_id(page_), "p-1");
  // No "within" or "price" field appears in this segmentation reply; FailuresOfTheWay adds them
  // and gets 3.5 here instead.
  EXPECT_EQ(context_->take_over(page_), std::nullopt);
  const auto segment = service_.requests("POST", "/api/v1/segment");
  ASSERT_EQ(segment.size(), 1u);
  EXPECT_EQ(segment[0].json().value("model", ""), "m1");

  // The closed text mask, page-sized, covers the block.
  const auto asset = after.asset(page_, scene::AssetRole::create("text-mask").value()).value();
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->media_type, "image/png");
  const auto bytes = rt_.block_on(after.read_blob(asset->blob)).value();
  const resize::AnyImage mask = images::decode(bytes.span()).value();
  const auto* grey = std::get_if<resize::Grey8>(&mask);
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(grey->width(), 200u);
  // (25, 25) is inside the block under the text box, while (90, 55) is inside the panel but
  // outside any text.
  EXPECT_EQ(grey->at(25, 25), 255);
  EXPECT_EQ(grey->at(90, 55), 0);

  EXPECT_EQ(capture_->with_message("detection").size(), 1u);
  EXPECT_EQ(capture_->with_message("detection")[0].field("texts"), "1");
  EXPECT_EQ(capture_->with_message("detection")[0].field("bubbles"), "1");
}

TEST_F(DetectionStage, TheUploadIsTheSameOnEveryRun) {
  const scene::Snapshot page = with_source();
  const scene::Snapshot first = process(page).value();
  // A second run over its own output replaces it.
  const scene::Snapshot second = process(first).value();
  const std::vector<std::string> sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(labels(second, page_).size(), 3u);
}

TEST_F(DetectionStage, MaskedAreasAreWhiteForTheDetectorAndTheService) {
  const scene::Snapshot plain = with_source();
  ASSERT_TRUE(process(plain));
  // The mask rectangle starting at (18, 18) covers the first block's pixel (20, 20) but not the
  // second block at x 70.
  const scene::Snapshot masked = with_source([this](scene::Edit& edit) {
    ASSERT_TRUE(edit.add_analysis_region(page_, scene::Position::Last{},
                                         scene::Geometry::rectangle(18, 18, 14, 14), std::nullopt,
                                         scene::RegionForm::Mask));
  });
  ASSERT_TRUE(process(masked));
  ASSERT_EQ(fed_->seen.size(), 2u);
  // The first run saw the grey page as it is; the second an RGBA copy, white under the mask.
  EXPECT_EQ(fed_->seen[0].size(), 200u * 120u);
  EXPECT_EQ(fed_->seen[0][20 * 200 + 20], 10);
  ASSERT_EQ(fed_->seen[1].size(), 200u * 120u * 4u);
  EXPECT_EQ(fed_->seen[1][(20 * 200 + 20) * 4], 255);
  EXPECT_EQ(fed_->seen[1][(20 * 200 + 70) * 4], 10);
  const std::vector<std::string> sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  // The service receives the masked image too, so the upload bytes change.
  EXPECT_NE(sent[0], sent[1]);
}

TEST_F(DetectionStage, AScriptPageIsSegmentedForItsScript) {
  // An entry for the page in the script run makes the stage send the script flag in place of a
  // model id.
  auto entries = std::make_shared<script::ScriptRun::PageEntries>();
  (*entries)[page_] = {};
  StageInput input(with_source(), page_, std::make_shared<images::ImageCache>(), "en");
  input = std::move(input).with_script(script::ScriptRun("volume.txt", "today", entries));
  const detection::Processor processor(fed_);
  ASSERT_TRUE(rt_.block_on(processor.process(std::move(input))));
  const auto segment = service_.requests("POST", "/api/v1/segment");
  ASSERT_EQ(segment.size(), 1u);
  EXPECT_EQ(segment[0].json().value("script", false), true);
  EXPECT_FALSE(segment[0].json().contains("model"));
}

// The variable is set to an empty string, which still enables the debug lines. It is unset before
// any assertion, so a failure cannot leave it set for later tests.
TEST_F(DetectionStage, DebugLinesWithTheVariableSetAtAll) {
  ::setenv("TOVANA_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  const bool done = process(with_source()).has_value();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TOVANA_DEBUG");
  ASSERT_TRUE(done);
  // The text line carries FedDetector's box and the bubble line the service's square.
  EXPECT_NE(printed.find("texts: [[20, 20, 30, 30]]\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("bubble 0: [10, 10, 40, 40] area 900\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("segment: Segment { rect: "), std::string::npos) << printed;
}

TEST_F(DetectionStage, AMaskOfAnotherSizeFailsARegionRun) {
  // A 10 x 10 text mask already on a 200 x 120 page: a region run must merge into the existing
  // mask and so rejects the mismatch.
  const scene::Snapshot page = with_source([this](scene::Edit& edit) {
    const auto png = encode::png_grey(resize::Grey8(10, 10)).value();
    ASSERT_TRUE(edit.set_asset(page_, scene::AssetRole::create("text-mask").value(),
                               scene::AssetInput::create(png, "image/png", {})));
  });
  auto failed = process(page, scope::Bounds(0, 0, 50, 50));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(),
            "failed to write detection output: failed to write detection masks: existing "
            "text-mask dimensions do not match page " +
                page_.to_string());
}

// The first run marks both texts in the mask and leaves one bubble around the left text. The
// second run finds nothing and covers only x 0..50. The left text and the bubble are cleared,
// while the right text at 70..80 and its mask pixels stay.
TEST_F(DetectionStage, ARegionRunKeepsTheMaskOutsideTheRegion) {
  // One text in the service's bubble, one outside it on the right.
  fed_->boxes = {detector::Detection{0.9F, {20, 20, 30, 30}, detector::DetectionKind::kText},
                 detector::Detection{0.9F, {70, 20, 80, 30}, detector::DetectionKind::kText}};
  const scene::Snapshot first = process(with_source()).value();
  // The second run finds nothing; the region covers the left half only.
  fed_->boxes.clear();
  segmentation_["bubbles"] = nlohmann::json::array();
  const scene::Snapshot second = process(first, scope::Bounds(0, 0, 50, 60)).value();
  const auto asset = second.asset(page_, scene::AssetRole::create("text-mask").value()).value();
  const auto bytes = rt_.block_on(second.read_blob(asset->blob)).value();
  const resize::AnyImage mask = images::decode(bytes.span()).value();
  const auto& grey = std::get<resize::Grey8>(mask);
  EXPECT_EQ(grey.at(25, 25), 0);
  EXPECT_EQ(grey.at(75, 25), 255);
  // The text on the right is kept; the bubble and the text in the region are gone.
  EXPECT_EQ(labels(second, page_), (std::vector<std::string>{"text"}));
}

// Checks the failures in the order the stage meets them. No source image comes first; a detector
// failure stops the run before any upload; then a segmentation reply that is not "within" records
// its price for take_over(); and finally running with no context installed fails.
TEST_F(DetectionStage, FailuresOfTheWay) {
  auto none = process(scenes_.snap());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "page " + page_.to_string() + " has no source image");

  fed_->failure = "the model takes 1280x1280, not 640x640";
  auto failed = process(with_source());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "text detection failed: the model takes 1280x1280, not 640x640");
  EXPECT_TRUE(uploads().empty());

  fed_->failure.reset();
  segmentation_["within"] = false;
  segmentation_["price"] = 3.5;
  ASSERT_TRUE(process(with_source()));
  EXPECT_EQ(context_->take_over(page_), 3.5);

  override_.reset();
  auto alone = process(with_source());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().full(), "Tovana is not set up (no context installed)");
}

}  // namespace
}  // namespace tovana::pipeline::stages

namespace tovana::pipeline::stages {
namespace {

namespace fs = std::filesystem;

// A build-time folder holding the general and comic detector models.
const fs::path kModels = TOVANA_PIPELINE_DETECTOR_MODELS;

TEST_F(DetectionStage, TheContextLoadsItsDetectorOnceAndRetriesAFailedLoad) {
  // The process id keeps the folder distinct between concurrent test processes.
  const fs::path folder = fs::temp_directory_path() / fmt::format("tovana-detector-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  service::TovanaContext context(make_client(), folder / "detector.onnx");
  auto missing = context.detector();
  ASSERT_FALSE(missing);
  const std::string path = (folder / "detector.onnx").string();
  // rfind(..., 0) == 0 checks only that the message starts with this prefix, since the loader's
  // own reason follows it.
  EXPECT_EQ(missing.error().full().rfind(
                fmt::format("failed to load the detector at {}: failed to load detector {}: ", path,
                            path),
                0),
            0u)
      << missing.error().full();

  fs::copy_file(kModels / "detector.onnx", folder / "detector.onnx");
  fs::copy_file(kModels / "detector-comic.onnx", folder / "detector-comic.onnx");
  // The failed load was not remembered: once the files exist, the next call loads them. A further
  // call returns a value equal to the first.
  auto first = context.detector();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(context.detector().value(), *first);

  // Text boxes only, in page pixels: the general model's box, then the comic model's.
  const resize::AnyImage page = resize::Rgb8(200, 100);
  // A blank 200 x 100 page still yields one text box from each model, general first, in page
  // pixels.
  const auto boxes = context.detect_text(page).value();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_FLOAT_EQ(boxes[0][0], 20);
  EXPECT_FLOAT_EQ(boxes[0][3], 20);
  EXPECT_FLOAT_EQ(boxes[1][0], 120);
  fs::remove_all(folder);
}

TEST_F(DetectionStage, RunsTheContextsDetectorOnThePage) {
  // The real general model replaces the empty path. The override is dropped and installed again so
  // the stage sees this context.
  context_ = std::make_shared<service::TovanaContext>(make_client(), kModels / "detector.onnx");
  override_.reset();
  override_.emplace(context_);
  StageInput input(with_source(), page_, std::make_shared<images::ImageCache>(), "en");
  // Built with no detector, the processor uses the installed context's detector.
  const detection::Processor processor;
  auto patch = rt_.block_on(processor.process(std::move(input)));
  ASSERT_TRUE(patch) << patch.error().full();
  const scene::Snapshot after = with_source().preview(&*patch).value();
  // The general model's bubble is a panel box of the stage.
  const std::vector<std::string> found = labels(after, page_);
  // Only counts are checked, since a real model's exact boxes are not pinned: exactly one panel
  // from the general model's bubble, and at least one text.
  EXPECT_EQ(std::count(found.begin(), found.end(), "panel"), 1);
  EXPECT_GE(std::count(found.begin(), found.end(), "text"), 1);
}

}  // namespace
}  // namespace tovana::pipeline::stages
