// The reading stage against the stand-in service: what is checked before sending, what is sent,
// and what is written for the lines read and the regions read from.

#include "pipeline/stages/reading/ocr_stage.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "scene/components/analysis.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::stages {
namespace {

using cloud::testing::Reply;
using scene::EntityId;

TEST(TextDirection, VerticalFromAHeightOf115TimesTheWidth) {
  const auto of = [](double w, double h) {
    return ocr::direction_of(scene::Geometry{scene::Origin::user(), testing::box(0, 0, w, h)});
  };
  EXPECT_EQ(of(10, 10), scene::TextDirection::Horizontal);
  EXPECT_EQ(of(20, 22.9), scene::TextDirection::Horizontal);
  // The threshold is 20 x 1.15 = 23, so a height exactly at it already reads as vertical while
  // 22.9 stays horizontal; a square region is horizontal.
  EXPECT_EQ(of(20, 23), scene::TextDirection::Vertical);
  EXPECT_EQ(of(10, 40), scene::TextDirection::Vertical);
}

// Runs the whole reading stage against canned replies: a read request gets a ticket, and the
// ticket's reply carries whatever segments_ holds when it is fetched.
class ReadingStage : public cloud::test::ClientFixture {
 protected:
  // The scene fixture is itself a gtest test, so an empty TestBody lets it live as a plain member.
  struct Scenes : testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::snap;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    context_ = std::make_shared<service::TovanaContext>(make_client(), "no-detector.onnx");
    // The override installs context_ for the stage to find; without one a read fails with no
    // context installed. TearDown drops it before the client fixture's own teardown.
    override_.emplace(context_);
    service_.answer("POST", "/api/v1/read", [this](const cloud::testing::Request&) {
      return service_.ticket_reply("read");
    });
    service_.answer("POST", "/tickets/read", [this](const cloud::testing::Request&) {
      return Reply::json(nlohmann::json{{"segments", segments_}});
    });
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  // Applies one edit to now_: the body fills it, finish turns it into a patch and preview yields
  // the next snapshot; a failed patch stops the test with the scene's message.
  void change(const std::function<void(scene::Edit&)>& body) {
    scene::Edit edit = now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // A page of 100 x 80, known to the service as "p-1", with a source image unless told not to.
  void add_page(bool with_image = true) {
    change([&](scene::Edit& edit) {
      page_ = edit.add_page(scene::Page{"", 100, 80}, scene::Position::Last{}).value();
      if (!with_image) return;
      // The source image is a blank grey PNG of exactly the page's 100 x 80, so region coordinates
      // map one to one onto image pixels.
      const auto png = encode::png_grey(resize::Grey8(100, 80)).value();
      EXPECT_TRUE(edit.set_asset(page_, scene::AssetRole::create("source").value(),
                                 scene::AssetInput::create(png, "image/png", {}))
                      .has_value());
    });
    // Registering the id up front means the read request goes out with p-1; a forgotten id would
    // first need a page lookup.
    context_->remember_page_id(page_, "p-1");
  }

  // A text region of those points and an unread line recognised from it: {region, line}.
  std::pair<EntityId, EntityId> add_region(std::vector<scene::Point> points) {
    std::optional<EntityId> region, line;
    change([&](scene::Edit& edit) {
      const scene::Geometry geometry{scene::Origin::user(), std::move(points)};
      region = edit.add_analysis_region(page_, scene::Position::Last{}, geometry, std::nullopt,
                                        scene::RegionForm::Text)
                   .value();
      line = edit.add_text_content(page_, scene::Position::Last{}).value();
      // The recognised-from relation ties the line to the region whose crop is read for it.
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *line, *region));
    });
    return {*region, *line};
  }

  StageInput input() {
    // Each input gets a fresh image cache and the language en; entities stay unset, which the
    // stage reads with the page scope.
    return StageInput(now_, page_, std::make_shared<images::ImageCache>(), "en");
  }

  // Runs the processor to completion and previews its patch on now_ without storing it; the
  // stage's and the preview's failures both come back as an ErrorChain.
  tl::expected<scene::Snapshot, ErrorChain> process(StageInput in) {
    const ocr::Processor processor;
    auto patch = rt_.block_on(processor.process(std::move(in)));
    if (!patch) return tl::make_unexpected(std::move(patch).error());
    auto after = now_.preview(&*patch);
    if (!after) return tl::make_unexpected(ErrorChain(after.error()));
    return *std::move(after);
  }

  nlohmann::json segments_ = nlohmann::json::array();
  std::shared_ptr<service::TovanaContext> context_;
  std::optional<service::TovanaContext::Override> override_;
  Scenes scenes_;
  // Declared after scenes_, so scenes_ is built first and its snapshot is ready here.
  scene::Snapshot now_ = scenes_.snap();
  EntityId page_ = testing::eid(1);
};

TEST_F(ReadingStage, WritesTheLinesReadAndMarksEveryRegionWithItsDirection) {
  add_page();
  const auto [wide, wide_line] = add_region(testing::box(10, 10, 30, 30));
  // Reaches past the right and bottom edges: read as long as part of it is on the page.
  const auto [tall, tall_line] = add_region(testing::box(90, 40, 110, 100));
  // Segment ids count from 1 in target order, so id 1 fills wide_line and tall_line gets nothing.
  segments_ = {{{"id", 1}, {"kind", "dialogue"}, {"source", "おはよう"}}};
  const scene::Snapshot after = process(input()).value();

  auto source = after.component<scene::SourceText>(wide_line).value();
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->text.value, "おはよう");
  EXPECT_EQ(after.component<scene::TextRole>(wide_line).value()->role, "dev.tovana.text.dialogue");
  EXPECT_FALSE(after.component<scene::SourceText>(tall_line).value().has_value());

  // Every region gets an OCR analysis, read or not; the unread one has no confidence and no quads
  // but still names the stage as its producer.
  const auto wide_ocr = after.component<scene::OcrAnalysis>(wide).value();
  const auto tall_ocr = after.component<scene::OcrAnalysis>(tall).value();
  ASSERT_TRUE(wide_ocr && tall_ocr);
  EXPECT_EQ(wide_ocr->direction, scene::TextDirection::Horizontal);
  EXPECT_EQ(tall_ocr->direction, scene::TextDirection::Vertical);  // unread, still marked
  EXPECT_EQ(tall_ocr->confidence, std::nullopt);
  EXPECT_TRUE(tall_ocr->quads.empty());
  ASSERT_NE(tall_ocr->origin.generation(), nullptr);
  EXPECT_EQ(tall_ocr->origin.generation()->producer.text(), kOcrProducer);
  EXPECT_EQ(tall_ocr->origin.generation()->detail, "tovana");

  const auto asked = service_.requests("POST", "/api/v1/read");
  ASSERT_EQ(asked.size(), 1u);
  // One call carries both crops, and with no chosen entities the scope is page.
  EXPECT_EQ(asked[0].json()["crops"], 2);
  EXPECT_EQ(asked[0].json()["scope"], "page");
  // The stage logs one reading event counting the regions sent and the lines that came back with
  // text.
  const auto events = capture_->with_message("reading");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("regions"), "2");
  EXPECT_EQ(events[0].field("read"), "1");
}

TEST_F(ReadingStage, ChosenLinesAreReadWithTheLineScope) {
  add_page();
  const auto [region, line] = add_region(testing::box(10, 10, 30, 30));
  StageInput in = input();
  // Naming entities, here the line and its region, makes the read line-scoped.
  in.entities = std::make_shared<const std::set<EntityId>>(std::set<EntityId>{line, region});
  process(std::move(in)).value();
  EXPECT_EQ(service_.requests("POST", "/api/v1/read").at(0).json()["scope"], "line");
}

TEST_F(ReadingStage, ARegionWhollyOffThePageFailsItBeforeAnythingIsSent) {
  add_page();
  add_region(testing::box(10, 10, 30, 30));
  // Starts at x = 120 on a page 100 wide, so no part overlaps; the partly-off region of the first
  // test was accepted.
  const auto [outside, outside_line] = add_region(testing::box(120, 10, 130, 20));
  auto failed = process(input());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(),
            fmt::format("text region {} is outside its source image: geometry does not overlap "
                        "the image",
                        outside));

  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ReadingStage, APageWithoutASourceImageFails) {
  add_page(false);
  add_region(testing::box(10, 10, 30, 30));
  auto failed = process(input());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(), fmt::format("page {} has no source image", page_));
}

TEST_F(ReadingStage, TooManyRegionsAreRefusedByTheCall) {
  add_page();
  for (int i = 0; i < 61; ++i)
    add_region(testing::box(i, 0, i + 1, 1));
  auto failed = process(input());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(),
            "this page has 61 text regions; Tovana reads at most 60 per page");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tovana::pipeline::stages
