// What detection writes into a page: regions, lines and their links, how a second run replaces
// only its own output, the region-scope renumbering, and the closed text mask.

#include "pipeline/stages/detection/detection_output.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/detection/closed_mask.hpp"
#include "pipeline/tests/scenes.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/layers.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::detection {
namespace {

using scene::EntityId;
using testing::eid;

scene::Generation detection_stamp() {
  return generation(kDetectionProducer, "tovana").value();
}

LayoutDetection box(std::string kind, float x0, float y0, float x1, float y1) {
  // The mask is a single set pixel at the box's top-left, floored and clamped at 0. The float rect
  // is kept as given, even when x1 < x0.
  const auto x = static_cast<std::uint32_t>(std::max(x0, 0.0F));
  const auto y = static_cast<std::uint32_t>(std::max(y0, 0.0F));
  const MaskBounds bounds{x, y, 1, 1};
  return LayoutDetection(std::move(kind), {255}, bounds, page::Box{x0, y0, x1, y1});
}

LayoutDetection bubble(float x0, float y0, float x1, float y1) {
  LayoutDetection d = box("bubble", x0, y0, x1, y1);
  // The outline is the box's four corners; a bubble needs one, as
  // AFailedDetectionNamesItsKindAndIndex shows by cutting it to two points.
  d.outline = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return d;
}

LayoutDetection text_in(std::size_t parent, float x0, float y0, float x1, float y1) {
  LayoutDetection d = box("text", x0, y0, x1, y1);
  // parent is an index into the same detection list.
  d.parent = parent;
  return d;
}

class DetectionOutput : public testing::SceneFixture {
 protected:
  // The page is added to the fixture's scene at construction, before any snap.
  DetectionOutput() { scene_.page(page_); }

  StageInput input(const scene::Snapshot& snapshot) const {
    return StageInput(snapshot, page_, nullptr, "en");
  }

  // One detection run over `base`: removal, writing and linking, then the finished snapshot.
  tl::expected<scene::Snapshot, ErrorChain> run(const scene::Snapshot& base,
                                                const std::vector<LayoutDetection>& detections,
                                                std::optional<scope::Bounds> region = {}) {
    // The whole run is one edit stamped as detection, so removal, writing and linking land in a
    // single patch; TRY returns the first error from any step.
    scene::Edit edit = base.edit_as(detection_stamp());
    StageInput in = input(base);
    // region limits which earlier regions removal may take, as
    // ARegionRunReplacesOnlyWhatItsScopeHolds shows.
    in.region = region;
    TRY(remove_previous_regions(in, edit, detection_stamp()));
    const PageRegions written =
        TRY(write_regions(base, edit, page_, en_, detections, detection_stamp()));
    TRY(link_dialogue_regions(edit, written));
    const scene::Patch patch = TRY(finish(std::move(edit)));
    auto after = base.preview(&patch);
    // A failed preview is wrapped in an ErrorChain to match the return type.
    if (!after) return tl::make_unexpected(ErrorChain(after.error()));
    return *std::move(after);
  }

  // Runs write_regions alone and returns its full error text, or "<ok>" when writing succeeds.
  std::string failure(const std::vector<LayoutDetection>& detections) {
    const scene::Snapshot base = snap();
    scene::Edit edit = base.edit_as(detection_stamp());
    auto written = write_regions(base, edit, page_, en_, detections, detection_stamp());
    return written ? "<ok>" : written.error().full();
  }

  // The page's regions in child order.
  static std::vector<EntityId> regions(const scene::Snapshot& s, const EntityId& page) {
    std::vector<EntityId> out;
    const std::vector<EntityId> children = s.children(page).value().to_vector();
    // Children without a Region component are skipped.
    for (const EntityId& id : children)
      if (s.component<scene::Region>(id).value()) out.push_back(id);
    return out;
  }
  static std::optional<EntityId> target(const scene::Snapshot& s,
                                        const scene::semantics::RelationSpec& kind,
                                        const EntityId& source) {
    // Returns the target of the relation of that kind leaving source, or nullopt when there is
    // none.
    auto found = s.relation_from(kind, source).value();
    if (!found) return std::nullopt;
    return found->value().target;
  }
  // The layer presenting the content read from the region.
  static std::optional<EntityId> layer_of(const scene::Snapshot& s, const EntityId& region) {
    // Follows the chain from the region to the content recognized from it, then to the layer
    // presenting that content, and returns the first layer found.
    for (const scene::RelationRef read :
         s.relations_to_as(scene::semantics::kRecognizedFrom, region))
      for (const scene::RelationRef shown :
           s.relations_to_as(scene::semantics::kPresents, read.value().source))
        return shown.value().source;
    return std::nullopt;
  }

  const EntityId page_ = eid(1);
  const scene::LanguageTag en_ = scene::LanguageTag::create("en").value();
};

TEST_F(DetectionOutput, AnEmptyPageWritesNothing) {
  const scene::Snapshot base = snap();
  scene::Edit edit = base.edit_as(detection_stamp());
  const PageRegions written = write_regions(base, edit, page_, en_, {}, detection_stamp()).value();
  EXPECT_TRUE(written.bubbles.empty());
  EXPECT_TRUE(written.texts.empty());
  EXPECT_TRUE(edit.operations().empty());
  // Even with no detections, closed_mask_for returns a blank mask of the full 40 x 30.
  const page::Mask mask = closed_mask_for({}, "text", 40, 30, 1);
  EXPECT_EQ(mask, page::Mask(40, 30));
}

TEST_F(DetectionOutput, WritesRegionsLinesAndLinks) {
  LayoutDetection loud = box("text", 300, 10, 320, 40);
  loud.sfx = true;
  loud.confidence = 0.5F;
  // The trailing indices match the regions read back below, which come in detection order.
  const std::vector<LayoutDetection> detections = {
      bubble(10, 10, 110, 110),       // 0
      text_in(0, 20, 20, 60, 30),     // 1: in the bubble
      loud,                           // 2: outside, a sound effect
      box("panel", 0, 0, 400, 300),   // 3
      box("Text", 5, 5, 6, 6),        // 4: not "text"
      box("text", 50, 200, 40, 210),  // 5: x1 < x0
  };
  const scene::Snapshot after = run(snap(), detections).value();
  const std::vector<EntityId> found = regions(after, page_);
  ASSERT_EQ(found.size(), 6u);

  const std::vector<std::string_view> kinds = {
      scene::RegionKind::kBubble, scene::RegionKind::kText,    scene::RegionKind::kText,
      scene::RegionKind::kPanel,  scene::RegionKind::kUnknown, scene::RegionKind::kText};
  // label keeps the raw kind while kind is mapped, so "Text", differing only in case, becomes
  // unknown.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const scene::Region region = *after.component<scene::Region>(found[i]).value();
    EXPECT_EQ(region.kind.text(), kinds[i]) << i;
    EXPECT_EQ(region.label, detections[i].kind) << i;
    EXPECT_EQ(region.origin, scene::Origin::generated(detection_stamp())) << i;
  }
  // The sound effect keeps its text label at confidence 0.5 and gains an sfx label at 1.0; the
  // plain text has a single label.
  const auto labels = after.component<scene::DetectionAnalysis>(found[2]).value()->labels;
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].kind.text(), scene::RegionKind::kText);
  EXPECT_EQ(labels[0].confidence, 0.5F);
  EXPECT_EQ(labels[1].kind.text(), scene::RegionKind::kSfx);
  EXPECT_EQ(labels[1].confidence, 1.0F);
  EXPECT_EQ(after.component<scene::DetectionAnalysis>(found[1]).value()->labels.size(), 1u);

  // The bubble keeps its outline; every other region is its box, at least one pixel wide.
  EXPECT_EQ(after.component<scene::Geometry>(found[0]).value()->points.size(), 4u);
  // Detection 5 has x1 < x0, yet its geometry is a rectangle 1 pixel wide starting at x = 50.
  EXPECT_EQ(after.component<scene::Geometry>(found[5]).value()->points,
            scene::Geometry::rectangle(50, 200, 1, 10).points);

  // Lines for the three texts only, in the "en" text group, as paragraphs.
  const auto dialogue = layer_of(after, found[1]);
  const auto outside = layer_of(after, found[2]);
  // Only kind "text" gets a line; the capitalised "Text" at index 4 gets none.
  ASSERT_TRUE(dialogue && outside && layer_of(after, found[5]));
  EXPECT_FALSE(layer_of(after, found[4]));
  const auto group = after.page(page_).value().text_group(en_).value();
  ASSERT_TRUE(group);
  EXPECT_EQ(after.parent(*dialogue).value(), group->id());
  EXPECT_EQ(after.component<scene::TextLayout>(*dialogue).value()->kind,
            scene::TextLayoutKind::Paragraph);

  // The line in the bubble flows in it and its region is inside it, with no fitsTo. The line
  // outside any bubble fits its own region instead.
  EXPECT_EQ(target(after, scene::semantics::kInside, found[1]), found[0]);
  EXPECT_EQ(target(after, scene::semantics::kFlowsIn, *dialogue), found[0]);
  EXPECT_FALSE(target(after, scene::semantics::kFitsTo, *dialogue));
  EXPECT_EQ(target(after, scene::semantics::kFitsTo, *outside), found[2]);
  EXPECT_FALSE(target(after, scene::semantics::kInside, found[2]));
}

TEST_F(DetectionOutput, AParentThatIsNoEarlierBubbleGivesNoBubble) {
  // Only an earlier detection of kind bubble works as a parent. A panel, a later bubble and an
  // index past the list all leave the text fitting its own region.
  const std::vector<LayoutDetection> detections = {
      box("panel", 0, 0, 10, 10),  // 0
      text_in(0, 1, 1, 2, 2),      // 1: a panel
      text_in(3, 1, 1, 2, 2),      // 2: a bubble listed later
      bubble(0, 0, 5, 5),          // 3
      text_in(42, 1, 1, 2, 2),     // 4: no such detection
  };
  const scene::Snapshot after = run(snap(), detections).value();
  const std::vector<EntityId> found = regions(after, page_);
  for (std::size_t i : {1u, 2u, 4u}) {
    const auto layer = layer_of(after, found[i]);
    ASSERT_TRUE(layer) << i;
    EXPECT_EQ(target(after, scene::semantics::kFitsTo, *layer), found[i]) << i;
    EXPECT_FALSE(target(after, scene::semantics::kFlowsIn, *layer)) << i;
    EXPECT_FALSE(target(after, scene::semantics::kInside, found[i])) << i;
  }
}

TEST_F(DetectionOutput, AFailedDetectionNamesItsKindAndIndex) {
  // Cutting the outline to two points makes detection 1 fail, and the message names both its kind
  // and its index.
  LayoutDetection flat = bubble(0, 0, 10, 10);
  flat.outline.resize(2);
  EXPECT_EQ(failure({box("text", 0, 0, 1, 1), flat}),
            "failed to write bubble detection 1: bubble detection without an outline");
  // A NaN confidence is refused when the detection analysis is set. 1.5 fails at the same step,
  // and only the start of that message is checked.
  LayoutDetection unsure = box("text", 0, 0, 1, 1);
  unsure.confidence = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(failure({unsure}),
            "failed to write text detection 0: failed to set detection analysis: invalid "
            "project: detection confidence is invalid");
  unsure.confidence = 1.5F;
  EXPECT_EQ(failure({unsure}).rfind("failed to write text detection 0: failed to set detection "
                                    "analysis",
                                    0),
            0u);
}

TEST_F(DetectionOutput, ASecondRunReplacesItsOwnOutputAndKeepsTheUsers) {
  const scene::Snapshot first =
      run(snap(), {bubble(0, 0, 100, 100), text_in(0, 10, 10, 50, 50)}).value();
  const std::vector<EntityId> old = regions(first, page_);
  const EntityId old_layer = *layer_of(first, old[1]);

  // The user draws a text region and writes a line of their own.
  scene::Edit user = first.edit();
  // The user's region and line come from a plain edit without the detection stamp, so the second
  // run must keep them.
  const EntityId drawn = user.add_analysis_region(page_, scene::Position::Last{},
                                                  scene::Geometry::rectangle(200, 200, 20, 20),
                                                  std::nullopt, scene::RegionForm::Text)
                             .value();
  const EntityId content = user.add_text_content(page_, scene::Position::Last{}).value();
  const EntityId own =
      user.add_text_layer(page_, en_, scene::Position::Last{}, content, scene::TextLayout{})
          .value();
  const scene::Patch patch = std::move(user).finish().value();
  const scene::Snapshot edited = first.preview(&patch).value();

  // The rerun removes every region of the first run and the layer read from them, then writes one
  // new text region.
  const scene::Snapshot again = run(edited, {box("text", 300, 300, 310, 310)}).value();
  for (const EntityId& id : old)
    EXPECT_FALSE(again.state().contains_entity(id));
  EXPECT_FALSE(again.state().contains_entity(old_layer));
  EXPECT_TRUE(again.state().contains_entity(drawn));
  EXPECT_TRUE(again.state().contains_entity(content));
  EXPECT_TRUE(again.state().contains_entity(own));
  const std::vector<EntityId> now = regions(again, page_);
  ASSERT_EQ(now.size(), 2u);
  // The user's region stays first, and the new detection is appended after it.
  EXPECT_EQ(now[0], drawn);
  EXPECT_TRUE(layer_of(again, now[1]));
}

TEST_F(DetectionOutput, ARegionRunReplacesOnlyWhatItsScopeHolds) {
  const scene::Snapshot first =
      run(snap(), {box("text", 10, 10, 20, 20), box("text", 500, 500, 520, 520)}).value();
  const std::vector<EntityId> old = regions(first, page_);
  // The near scope covers the first run's box at 10 to 20 but not the one at 500 to 520, so only
  // the first is replaced.
  const scope::Bounds near(0, 0, 100, 100);
  const scene::Snapshot again = run(first, {box("text", 12, 12, 22, 22)}, near).value();
  EXPECT_FALSE(again.state().contains_entity(old[0]));
  EXPECT_TRUE(again.state().contains_entity(old[1]));
  EXPECT_EQ(regions(again, page_).size(), 2u);
}

TEST(KeepInRegion, RenumbersParentsAndDropsEdgeTouchers) {
  LayoutDetection far_bubble = bubble(200, 200, 300, 300);
  LayoutDetection near_bubble = bubble(0, 0, 50, 50);
  // Index 0 is the far bubble and 1 the near one. The text at 10 to 20 has parent 1 and the text
  // at 40 to 60 has parent 0. The panel starts at x = 100, on the region's edge.
  const LayoutDetections all({far_bubble, near_bubble, text_in(1, 10, 10, 20, 20),
                              text_in(0, 40, 40, 60, 60), box("panel", 100, 0, 120, 20)},
                             400, 400);
  const LayoutDetections kept = keep_in_region(all, scope::Bounds(0, 0, 100, 100));
  // Kept are the near bubble, its text renumbered to parent 0, and the other text; the far bubble
  // and the edge-touching panel are dropped.
  ASSERT_EQ(kept.detections.size(), 3u);
  EXPECT_EQ(kept.detections[0].rect, near_bubble.rect);
  EXPECT_EQ(kept.detections[1].parent, std::optional<std::size_t>(0));
  // Its bubble lies outside the region.
  EXPECT_EQ(kept.detections[2].parent, std::nullopt);
  // The page's width and height carry over unchanged.
  EXPECT_EQ(kept.width, 400u);
}

// The region's right and bottom edges are summed in doubles and only then made floats: 0.1 + 0.6
// is the float below 0.7, which a box starting at 0.7 only touches. Summed as floats the edge is
// the float above, and the box would overlap.
TEST(KeepInRegion, TheFarEdgesAreSummedBeforeTheyBecomeFloats) {
  const LayoutDetection inside = box("text", 0.2f, 0.2f, 0.5f, 0.5f);
  const LayoutDetections all({box("text", 0.7f, 0, 5, 5), box("text", 0, 0.7f, 5, 5), inside}, 400,
                             400);
  // Both boxes starting at 0.7 are dropped, and only the box at 0.2 to 0.5 stays.
  const LayoutDetections kept = keep_in_region(all, scope::Bounds(0.1, 0.1, 0.6, 0.6));
  ASSERT_EQ(kept.detections.size(), 1u);
  EXPECT_EQ(kept.detections[0].rect, inside.rect);
}

TEST(ClosedMask, RadiusFollowsTheLongerSide) {
  // 2048 gives 12 and 1024 gives 6 whatever the shorter side is; a 10-pixel page still gets 1, and
  // 65535 gives 255.
  EXPECT_EQ(closing_radius(2048, 1000), 12u);
  EXPECT_EQ(closing_radius(1024, 1024), 6u);
  EXPECT_EQ(closing_radius(10, 10), 1u);
  EXPECT_EQ(closing_radius(65535, 1), 255u);
}

// Two tall text masks `gap` pixels apart on a 2048-pixel page.
page::Mask two_columns(std::uint32_t gap) {
  // 2048 x 2048 gives the same 12 as 2048 x 1000 above.
  const std::uint32_t r = closing_radius(2048, 2048);
  EXPECT_EQ(r, 12u);
  // Each column is a fully set 10 x 200 mask with its top at y = 500. The first spans x 1000 to
  // 1009, so the second starts gap pixels after it.
  auto column = [](std::uint32_t x) {
    return LayoutDetection("text", std::vector<std::uint8_t>(10 * 200, 255),
                           MaskBounds{x, 500, 10, 200}, page::Box{});
  };
  return closed_mask_for({column(1000), column(1010 + gap)}, "text", 2048, 2048, r);
}

TEST(ClosedMask, MasksFourRadiiApartCloseTogether) {
  const std::uint32_t r = 12;
  // A gap of 4r = 48 is bridged and a gap of 49 is not; the middle of the gap is 1010 + 2r = 1034.
  const page::Mask together = two_columns(4 * r);
  const page::Mask apart = two_columns(4 * r + 1);
  // The middle of the gap, halfway down.
  EXPECT_EQ(together.at(1010 + 2 * r, 600), 255);
  EXPECT_EQ(apart.at(1010 + 2 * r, 600), 0);
  // Each mask is grown by r either way.
  EXPECT_EQ(apart.at(1000 - r, 600), 255);
  EXPECT_EQ(apart.at(1000 - r - 1, 600), 0);
  EXPECT_EQ(apart.at(1005, 500 - r), 255);
  EXPECT_EQ(apart.at(1005, 500 - r - 1), 0);
  // The closed mask holds only 0 and 255.
  for (std::uint8_t v : together.samples())
    ASSERT_TRUE(v == 0 || v == 255);
}

TEST(ClosedMask, OnlyWellFormedMasksOfTheKind) {
  // bad has 2 samples for a 3 x 1 box, other is a bubble, and empty has no pixels; none of them
  // marks the text mask.
  LayoutDetection bad("text", {255, 255}, MaskBounds{5, 5, 3, 1}, page::Box{});
  LayoutDetection other("bubble", {255}, MaskBounds{5, 5, 1, 1}, page::Box{});
  LayoutDetection empty("text", {}, MaskBounds{5, 5, 0, 0}, page::Box{});
  EXPECT_EQ(closed_mask_for({bad, other, empty}, "text", 20, 20, 1), page::Mask(20, 20));
  LayoutDetection good("text", {255}, MaskBounds{5, 5, 1, 1}, page::Box{});
  // With radius 1 the single pixel reaches (6, 5), at distance 1, but not the diagonal (6, 6).
  const page::Mask one = closed_mask_for({good}, "text", 20, 20, 1);
  EXPECT_EQ(one.at(5, 5), 255);
  EXPECT_EQ(one.at(6, 5), 255);
  EXPECT_EQ(one.at(6, 6), 0);  // sqrt(2) > 1
}

TEST(StampMask, SkipsWhatFallsOffTheCanvas) {
  page::Mask canvas(4, 4);
  // The 3 x 3 mask with bounds at (2, 2) lands at canvas (1, 1), shifted by the 1, 1 passed to
  // stamp_mask. The nonzero 9 is written as 255, and zero samples leave 0.
  const LayoutDetection d("text", {255, 0, 255, 255, 255, 255, 0, 0, 9}, MaskBounds{2, 2, 3, 3},
                          page::Box{});
  stamp_mask(canvas, d, 1, 1);
  const std::vector<std::uint8_t> expected = {0, 0,   0,   0,    //
                                              0, 255, 0,   255,  //
                                              0, 255, 255, 255,  //
                                              0, 0,   0,   255};
  EXPECT_EQ(canvas.samples(), expected);
}

}  // namespace
}  // namespace tovana::pipeline::stages::detection
