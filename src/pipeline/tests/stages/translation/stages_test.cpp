// The dispatch by stage, the skip rules of detection, reading and translation, and the stage
// output helpers, over small scenes.

#include "pipeline/run/output.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/skip_rules.hpp"
#include "pipeline/stages/reading/skip_rules.hpp"
#include "pipeline/stages/translation/skip_rules.hpp"
#include "pipeline/tests/scenes.hpp"

#include "runtime/runtime.hpp"
#include "scene/components/text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::stages {
namespace {

using scene::EntityId;
using scene::testing::relation;
using scene::testing::rid;
using testing::box;
using testing::eid;
using testing::region_components;

class StageRules : public testing::SceneFixture {
 protected:
  // page_ already holds eid(1) here, because members are initialized before the constructor body,
  // so the page is registered before any test adds entities to it.
  StageRules() { scene_.page(page_); }

  // Each call takes snap() at that moment, so a test calls input() again after adding entities in
  // order to see them. It uses a new empty image cache and the language "en", and leaves region
  // and entities at their defaults.
  StageInput input() {
    return StageInput(snap(), page_, std::make_shared<images::ImageCache>(), "en");
  }
  // The bounds are x, y, width and height. For example, (0, 0, 100, 100) holds a region boxed from
  // 10 to 50, while (200, 200, 100, 100) does not.
  StageInput in_region(double x, double y, double w, double h) {
    StageInput in = input();
    in.region = scope::Bounds(x, y, w, h);
    return in;
  }
  StageInput for_entities(std::set<EntityId> ids) {
    StageInput in = input();
    // The ids move into a shared const set, so copies of the input share one scope.
    in.entities = std::make_shared<const std::set<EntityId>>(std::move(ids));
    return in;
  }

  // The region gets the box with corners (x0, y0) and (x1, y1), and a user origin unless another
  // is given.
  const EntityId& text_region(const EntityId& id, double x0, double y0, double x1, double y1,
                              scene::Origin origin = scene::Origin::user()) {
    return scene_.add(page_, id,
                      region_components(scene::RegionKind::kText, origin, box(x0, y0, x1, y1)));
  }
  // A line recognized from the region, with its source text when one is given.
  const EntityId& line(const EntityId& id, const EntityId& region, std::uint32_t relation_id,
                       std::optional<std::string> source = std::nullopt) {
    // The empty TextContent makes the entity a line, and the optional SourceText below is what the
    // tests vary to make it read or unread. Each call in one test passes a new relation_id.
    scene_.add(page_, id);
    set(id, scene::TextContent{});
    if (source) set(id, scene::SourceText{{*source, scene::Origin::user()}, std::nullopt});
    scene_.relate(rid(relation_id), relation("dev.tovana.relation.recognized-from", id, region));
    return id;
  }

  EntityId page_ = eid(1);
};

// For the whole page only the Segmented component decides. Once a region scope is given,
// segmentation no longer counts, and a text region inside the bounds does.
TEST_F(StageRules, DetectionSkipsCurrentSegmentationOnlyForTheWholePage) {
  EXPECT_FALSE(detection::skip(input()).value());
  set(page_, segmented::Segmented{scene::Origin::user(), "", "hash"});
  EXPECT_TRUE(detection::skip(input()).value());
  // A region scope asks for a text region in it instead.
  EXPECT_FALSE(detection::skip(in_region(0, 0, 100, 100)).value());
  text_region(eid(2), 10, 10, 50, 50);
  EXPECT_TRUE(detection::skip(in_region(0, 0, 100, 100)).value());
  EXPECT_FALSE(detection::skip(in_region(200, 200, 100, 100)).value());
}

// A mask alone does not make detection skip, while a user text region does. With an entity scope,
// naming the text region skips and naming only the mask does not.
TEST_F(StageRules, DetectionSkipsAPageWithAUserTextRegionInScope) {
  add_mask(page_, eid(3), 0, 0, 10, 10);
  EXPECT_FALSE(detection::skip(input()).value());
  text_region(eid(2), 10, 10, 50, 50);
  EXPECT_TRUE(detection::skip(input()).value());
  EXPECT_TRUE(detection::skip(for_entities({eid(2)})).value());
  EXPECT_FALSE(detection::skip(for_entities({eid(3)})).value());
}

// Lines that already have a source text count as read and are left out, so eid(4) is missing. Each
// target carries its region's box as geometry, and here eid(3) of the first region comes before
// eid(6).
TEST_F(StageRules, ReadingTargetsAreTheUnreadLinesOfTextRegionsInScope) {
  text_region(eid(2), 10, 10, 50, 50);
  EXPECT_TRUE(ocr::targets(input()).value().empty());  // no recognized line yet
  EXPECT_TRUE(ocr::skip(input()).value());

  line(eid(3), eid(2), 1);
  line(eid(4), eid(2), 2, "read already");
  text_region(eid(5), 200, 200, 250, 250);
  line(eid(6), eid(5), 3);

  auto found = ocr::targets(input());
  ASSERT_TRUE(found.has_value()) << found.error().full();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].region, eid(2));
  EXPECT_EQ((*found)[0].line, eid(3));
  EXPECT_EQ((*found)[0].geometry.points, box(10, 10, 50, 50));
  EXPECT_EQ((*found)[1].line, eid(6));
  EXPECT_FALSE(ocr::skip(input()).value());

  // Only region eid(2), boxed from 10 to 50, lies in these bounds, so eid(6), read from the region
  // at 200 to 250, drops out.
  auto limited = ocr::targets(in_region(0, 0, 100, 100)).value();
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].line, eid(3));
}

// Reading skips once no line is left without a source text, even though the page has a text
// region.
TEST_F(StageRules, APageWhoseLinesAreAllReadSkipsReading) {
  text_region(eid(2), 10, 10, 50, 50);
  line(eid(3), eid(2), 1, "one");
  line(eid(4), eid(2), 2, "two");
  EXPECT_TRUE(ocr::skip(input()).value());
}

// A text region with empty geometry makes the rule fail rather than answer true or false, and the
// message names the region's id.
TEST_F(StageRules, ATextRegionWithoutGeometryFailsTheReadingRule) {
  scene_.add(page_, eid(2), region_components(scene::RegionKind::kText, scene::Origin::user(), {}));
  auto failed = ocr::skip(input());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "text region " + eid(2).to_string() + " has no geometry");
}

// Translation skips when there is neither a script nor a read line. A script counts only when its
// entries name this page, and a line counts only when its source text is not blank.
TEST_F(StageRules, TranslationRunsForScriptPagesAndPagesWithReadLines) {
  EXPECT_TRUE(translation::skip(input()).value());

  auto pages = std::make_shared<script::ScriptRun::PageEntries>();
  (*pages)[page_] = {};
  StageInput scripted = input().with_script(script::ScriptRun("s.txt", "2026-12-16", pages));
  EXPECT_FALSE(translation::skip(scripted).value());
  // Calling with_script on the moved input drops the script again, which brings the skip back.
  EXPECT_TRUE(translation::skip(std::move(scripted).with_script(std::nullopt)).value());

  auto elsewhere = std::make_shared<script::ScriptRun::PageEntries>();
  (*elsewhere)[eid(77)] = {};
  EXPECT_TRUE(
      translation::skip(input().with_script(script::ScriptRun("s.txt", "d", elsewhere))).value());

  text_region(eid(2), 10, 10, 50, 50);
  line(eid(3), eid(2), 1, "  \n ");
  EXPECT_TRUE(translation::skip(input()).value());  // blank source text
  line(eid(4), eid(2), 2, "hello");
  EXPECT_FALSE(translation::skip(input()).value());
  // Bounds at 300 lie outside the region boxed from 10 to 50, so the read line falls out of scope.
  EXPECT_TRUE(translation::skip(in_region(300, 300, 10, 10)).value());
}

// A line is placed through the box of its recognized-from region. eid(4) has no such relation and
// is not covered even inside the bounds, while an entity scope naming the line covers it directly.
TEST_F(StageRules, CoversALineThroughTheRegionItWasReadFrom) {
  text_region(eid(2), 10, 10, 50, 50);
  line(eid(3), eid(2), 1, "hello");
  scene_.add(page_, eid(4));
  const StageInput inside = in_region(0, 0, 100, 100);
  EXPECT_TRUE(translation::covers(inside, eid(3)).value());
  EXPECT_FALSE(translation::covers(inside, eid(4)).value());
  EXPECT_FALSE(translation::covers(in_region(300, 300, 10, 10), eid(3)).value());
  EXPECT_TRUE(translation::covers(for_entities({eid(3)}), eid(3)).value());
}

// The producer text must form a valid ProducerId; for "nodot", generation returns the same error
// that ProducerId::create gives. A stamp made this way has no confidence.
TEST(StageOutput, GenerationChecksTheProducer) {
  auto stamp = generation(kOcrProducer, "tovana");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->producer.text(), "dev.tovana.pipeline.ocr");
  EXPECT_EQ(stamp->detail, "tovana");
  EXPECT_EQ(stamp->confidence, std::nullopt);
  auto bad = generation("nodot", "tovana");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), scene::ProducerId::create("nodot").error().message());
}

// A processor that answers with its own stage, to show which one dispatch reached.
class Recorder final : public StageProcessor {
 public:
  explicit Recorder(Stage stage) : stage_(stage) {}
  std::string_view model() const override { return name(stage_); }
  // skip answers true only for Ocr, so the skip result shows which processor the dispatch reached.
  tl::expected<bool, ErrorChain> skip(const StageInput&) const override {
    return stage_ == Stage::Ocr;
  }
  // process always fails with "<stage> on <page>", so the error names both the processor reached
  // and the page of the input it received.
  runtime::Task<PatchResult> process(StageInput input) const override {
    co_return tl::make_unexpected(
        ErrorChain(fmt::format("{} on {}", stage_, input.page.to_string())));
  }

 private:
  Stage stage_;
};

TEST_F(StageRules, DispatchReachesTheStagesProcessorAndItsWorkOwnsTheInput) {
  // There is one Recorder per stage, each holding its own stage, so any misrouting shows up as
  // another stage's name or skip result.
  Stages stages({std::make_shared<Recorder>(Stage::Detection),
                 std::make_shared<Recorder>(Stage::Ocr),
                 std::make_shared<Recorder>(Stage::Translation),
                 std::make_shared<Recorder>(Stage::Inpainting)});
  for (Stage stage : kAllStages) {
    EXPECT_EQ(stages.model(stage), name(stage));
    EXPECT_EQ(stages.skip(stage, input()).value(), stage == Stage::Ocr);
  }
  // The work is made here and awaited after the input and its caller are gone.
  runtime::Task<PatchResult> work = [&] { return stages.process(Stage::Translation, input()); }();
  runtime::Runtime rt;
  auto done = rt.block_on(std::move(work));
  ASSERT_FALSE(done.has_value());
  // The message still carries page_, which is read from the input inside the coroutine after the
  // lambda's temporary input has been destroyed.
  EXPECT_EQ(done.error().message(), "translation on " + page_.to_string());
}

}  // namespace
}  // namespace tovana::pipeline::stages
