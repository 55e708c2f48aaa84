/*
 * Tests how a text layer becomes a TextDraft: the frame and outline it takes from a balloon it
 * flows in, a region it fits to or its own geometry; how typography defaults fill the descriptor;
 * and which render dependencies drafting records. It also tests compilation::balloon_placements,
 * which splits a balloon shared by several texts into cells, and shows how a draft uses that
 * placement map. DraftsTest builds scenes with the page fixture and calls drafts::text_draft
 * through a TextDraftContext holding the snapshot, page, placements and fallback fonts.
 */
#include "renderer/frame/drafts.hpp"

#include "renderer/frame/compile_page.hpp"
#include "renderer/tests/page_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tovana::renderer {
namespace {

namespace D = testing::dep;

class DraftsTest : public testing::PageFixture {
 protected:
  // Reads the layer's TextLayout from the snapshot, then drafts. It returns nullopt when
  // text_draft declines to draw, as for blank or unplaced text, and also after recording a failure
  // on error.
  std::optional<TextDraft> draft(const scene::Snapshot& snapshot, const scene::EntityId& layer,
                                 DependencySet& dependencies, const PlacementMap& placements = {}) {
    TextDraftContext context(snapshot, page_, placements, fonts_);
    const scene::TextLayout layout = snapshot.component<scene::TextLayout>(layer).value().value();
    auto made = drafts::text_draft(context, layer, layout, dependencies);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return std::nullopt;
    }
    return *std::move(made);
  }
  // Drafts from a fresh snapshot with no placement map and throws the recorded dependencies away.
  std::optional<TextDraft> draft(const scene::EntityId& layer) {
    DependencySet ignored;
    const scene::Snapshot snapshot = take();
    return draft(snapshot, layer, ignored);
  }

  // The fallback font list given to every context; descriptors carry it unchanged as
  // fallback_fonts.
  std::vector<std::string> fonts_{"Playpen Sans"};
};

TEST_F(DraftsTest, BlankTranslationsDrawNothing) {
  const scene::EntityId area = balloon(100, 100, 200, 100);
  for (const char* blank_text : {"", "   ", " \n\t\r\n ", "\u3000\u00a0"}) {
    const scene::EntityId layer = text(blank_text).layer;
    relate(scene::RelationKind::kFlowsIn, layer, area);
    EXPECT_FALSE(draft(layer).has_value()) << "\"" << blank_text << "\"";
  }
  // Text that is not blank is drawn with its spaces kept.
  const scene::EntityId shown = text(" hi ").layer;
  relate(scene::RelationKind::kFlowsIn, shown, area);
  const std::optional<TextDraft> made = draft(shown);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->descriptor.text, " hi ");  // kept as stored
}

// Flowing in a balloon gives its box as the frame and its polygon as an outline local to the
// frame's top left; fitting to it gives the same frame with no outline; a text with neither
// relation nor geometry gives no draft.
TEST_F(DraftsTest, FlowsInTakesTheBalloonWithItsOutlineAndFitsToTheRegionWithout) {
  const scene::EntityId area = balloon(100, 100, 200, 80);
  const scene::EntityId flowing = text("Hello").layer;
  relate(scene::RelationKind::kFlowsIn, flowing, area);
  const scene::EntityId fitted = text("Hello").layer;
  relate(scene::RelationKind::kFitsTo, fitted, area);
  const scene::EntityId unplaced = text("Hello").layer;

  const std::optional<TextDraft> flows = draft(flowing);
  ASSERT_TRUE(flows.has_value());
  EXPECT_EQ(flows->frame, (bubble::Frame{100, 100, 200, 80, 0}));
  ASSERT_TRUE(flows->descriptor.outline.has_value());
  EXPECT_EQ(*flows->descriptor.outline, (bubble::Polygon{{0, 0}, {200, 0}, {200, 80}, {0, 80}}));
  EXPECT_EQ(flows->descriptor.box_width, 200);
  EXPECT_EQ(flows->descriptor.box_height, 80);
  EXPECT_FALSE(flows->descriptor.own_geometry);
  EXPECT_EQ(flows->geometry, scene::Geometry::rectangle(100, 100, 200, 80));

  const std::optional<TextDraft> fits = draft(fitted);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->frame, (bubble::Frame{100, 100, 200, 80, 0}));
  EXPECT_FALSE(fits->descriptor.outline.has_value());

  EXPECT_FALSE(draft(unplaced).has_value());
}

// The layer's own box is the frame, and the balloon outline is moved into its coordinates: balloon
// corner (100,100) minus box corner (150,120) gives (-50,-20), and the far corner becomes
// (150,60).
TEST_F(DraftsTest, OwnGeometryKeepsItsBoxAndCarriesTheBalloonOutlineOver) {
  const scene::EntityId area = balloon(100, 100, 200, 80);
  const scene::EntityId layer =
      text("Hello", {{scene::Geometry::kKey, rect(150, 120, 100, 40)}}).layer;
  relate(scene::RelationKind::kFlowsIn, layer, area);
  const std::optional<TextDraft> made = draft(layer);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->frame, (bubble::Frame{150, 120, 100, 40, 0}));
  EXPECT_TRUE(made->descriptor.own_geometry);
  ASSERT_TRUE(made->descriptor.outline.has_value());
  EXPECT_EQ(*made->descriptor.outline,
            (bubble::Polygon{{-50, -20}, {150, -20}, {150, 60}, {-50, 60}}));

  // The layout's angle is imposed on the layer's own box, whatever the geometry's orientation.
  const scene::EntityId turned =
      text("Hello", {{scene::Geometry::kKey, rect(150, 120, 100, 40)},
                     {scene::TextLayout::kKey, layout(scene::TextLayoutKind::Paragraph, 15.0f)}})
          .layer;
  const std::optional<TextDraft> rotated = draft(turned);
  ASSERT_TRUE(rotated.has_value());
  // The layout's 15 degrees show in both the frame and the metadata.
  EXPECT_FLOAT_EQ(rotated->frame.angle, 15);
  EXPECT_FLOAT_EQ(rotated->metadata.angle, 15);
}

// A layer with no Typography record gets the defaults: no size, auto-fit, opaque black, line
// height 1.2, no letter spacing, margins of 12, minimum size 4 and centred alignment.
TEST_F(DraftsTest, TypographyAndItsDefaults) {
  const auto with = [&](const scene::Typography& t) {
    return text("Hello", {{scene::Geometry::kKey, rect(0, 0, 100, 50)},
                          {scene::Typography::kKey, scene::testing::rec(t)}})
        .layer;
  };
  const scene::EntityId bare = text("Hello", {{scene::Geometry::kKey, rect(0, 0, 100, 50)}}).layer;
  // A default Typography record leaves auto_fit false, so only the layer with no record at all
  // gets auto-fit.
  scene::Typography stroke_only;
  stroke_only.size = 20;
  stroke_only.stroke_width = 2;
  scene::Typography zero_stroke = stroke_only;
  zero_stroke.stroke_width = 0;
  zero_stroke.stroke_color = scene::Rgba{1, 2, 3, 4};
  scene::Typography colour_only;
  colour_only.auto_fit = true;
  colour_only.stroke_color = scene::Rgba{9, 8, 7, 255};
  colour_only.line_height = 1.5f;
  colour_only.letter_spacing = 0.25f;
  const scene::EntityId stroked = with(stroke_only), unstroked = with(zero_stroke),
                        coloured = with(colour_only);

  const TextNodeDescriptor d = draft(bare)->descriptor;
  EXPECT_FALSE(d.size.has_value());
  EXPECT_TRUE(d.auto_fit);
  EXPECT_EQ(d.color, (rasterizer::Rgba{0, 0, 0, 255}));
  EXPECT_FLOAT_EQ(d.line_height, 1.2f);
  EXPECT_EQ(d.letter_spacing, 0);
  EXPECT_EQ(d.margin_top, 12);
  EXPECT_EQ(d.margin_left, 12);
  EXPECT_EQ(d.min_size, 4);
  EXPECT_EQ(d.fallback_fonts, fonts_);
  EXPECT_FALSE(d.point_text);  // a paragraph
  EXPECT_EQ(d.alignment, 1);   // horizontal text without typography is centred

  const TextNodeDescriptor s = draft(stroked)->descriptor;
  ASSERT_TRUE(s.stroke.has_value());
  // A stroke width with no colour gives an opaque white stroke.
  EXPECT_EQ(*s.stroke, (TextStroke{{255, 255, 255, 255}, 2}));
  EXPECT_FALSE(s.stroke_color.has_value());
  EXPECT_FALSE(s.auto_fit);
  EXPECT_EQ(s.size, 20.0f);

  // A zero width gives no stroke, even with a colour set.
  const TextNodeDescriptor z = draft(unstroked)->descriptor;
  EXPECT_FALSE(z.stroke.has_value());
  EXPECT_FALSE(z.stroke_color.has_value());

  // A colour without a width passes only stroke_color, with no stroke.
  const TextNodeDescriptor c = draft(coloured)->descriptor;
  EXPECT_FALSE(c.stroke.has_value());
  EXPECT_EQ(c.stroke_color, (rasterizer::Rgba{9, 8, 7, 255}));
  EXPECT_FLOAT_EQ(c.line_height, 1.5f);
  EXPECT_FLOAT_EQ(c.letter_spacing, 0.25f);
}

// A point layout stays point text only when no balloon outline applies; flowing in a balloon makes
// it a paragraph.
TEST_F(DraftsTest, PointTextIsPointTextOnlyWithoutOutline) {
  const scene::EntityId area = balloon(0, 0, 100, 100);
  const scene::EntityId free =
      text("Hi", {{scene::Geometry::kKey, rect(0, 0, 50, 50)},
                  {scene::TextLayout::kKey, layout(scene::TextLayoutKind::Point)}})
          .layer;
  const scene::EntityId flowing =
      text("Hi", {{scene::TextLayout::kKey, layout(scene::TextLayoutKind::Point)}}).layer;
  relate(scene::RelationKind::kFlowsIn, flowing, area);
  EXPECT_TRUE(draft(free)->descriptor.point_text);
  EXPECT_FALSE(draft(flowing)->descriptor.point_text);
}

// A text flowing in a balloon depends on the balloon, on the region it was read from with its OCR,
// on the text line and its recognized-from relations, on its translation, on the presents,
// recognized and flows relations, and on the fallback family.
TEST_F(DraftsTest, DependenciesOfABalloonText) {
  const scene::EntityId area = balloon(100, 100, 200, 80);
  const scene::EntityId read = text_region(120, 110, 50, 20);
  const auto [layer, line] = text("Hello", {}, read);
  const scene::RelationId flows = relate(scene::RelationKind::kFlowsIn, layer, area);
  scene::Typography typography;
  typography.auto_fit = true;
  typography.preferred_font = "Comic Neue";
  const scene::EntityId styled =
      text("Hi", {{scene::Geometry::kKey, rect(0, 0, 50, 50)},
                  {scene::Typography::kKey, scene::testing::rec(typography)}})
          .layer;

  const scene::Snapshot snapshot = take();
  DependencySet set;
  ASSERT_TRUE(draft(snapshot, layer, set).has_value());
  // The fixture's first two relations are the presents and recognized links made by text with a
  // reading region.
  const scene::RelationId presents = testing::rid(1), recognized = testing::rid(2);
  const std::vector<RenderDependency> expected{
      D::entity(area),
      D::entity(read),
      D::entity(line),
      D::component(area, "dev.tovana.geometry"),
      D::component(read, "dev.tovana.analysis.ocr"),
      D::component(layer, "dev.tovana.text.translation"),
      D::relation(presents),
      D::relation(recognized),
      D::relation(flows),
      D::relations_from(line, "dev.tovana.relation.recognized-from"),
      D::family("Playpen Sans"),
  };
  // D::spelt turns both lists into text, so a mismatch shows as a readable difference.
  EXPECT_EQ(D::spelt(*set.freeze()), D::spelt(expected));

  DependencySet styled_set;
  ASSERT_TRUE(draft(snapshot, styled, styled_set).has_value());
  const RenderDependencies list = styled_set.freeze();
  // The preferred font and the fallback font each appear once, even if both are added.
  EXPECT_EQ(std::count(list->begin(), list->end(), D::family("Comic Neue")), 1);
  EXPECT_EQ(std::count(list->begin(), list->end(), D::family("Playpen Sans")), 1);
}

// A balloon of 1500 points still gives an outline, but an empty one, rather than a failure.
TEST_F(DraftsTest, BalloonOfManyPointsHasAnEmptyOutline) {
  scene::Geometry round;
  round.origin = scene::Origin::user();
  for (int i = 0; i < 1500; ++i) {
    const double a = 2 * M_PI * i / 1500;
    round.points.push_back({400 + 100 * std::cos(a), 400 + 60 * std::sin(a)});
  }
  const scene::EntityId area =
      add(page_, {{scene::Region::kKey, scene::testing::region(scene::semantics::kBubbleRegion)},
                  {scene::Geometry::kKey, scene::testing::rec(round)}});
  const scene::EntityId layer = text("Hello").layer;
  relate(scene::RelationKind::kFlowsIn, layer, area);
  const std::optional<TextDraft> made = draft(layer);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->descriptor.outline.has_value());
  EXPECT_TRUE(made->descriptor.outline->empty());
}

// A region on another page gives no placement, so a text flowing in it is not drawn.
TEST_F(DraftsTest, RegionOnAnotherPageGivesNoPlacement) {
  const scene::EntityId other = testing::eid(2);
  scene_.page(other);
  const scene::EntityId far =
      add(other, {{scene::Region::kKey, scene::testing::region(scene::semantics::kBubbleRegion)},
                  {scene::Geometry::kKey, rect(0, 0, 100, 100)}});
  const scene::EntityId layer = text("Hello").layer;
  relate(scene::RelationKind::kFlowsIn, layer, far);
  EXPECT_FALSE(draft(layer).has_value());
}

// ---- Balloons shared by several texts ----

TEST_F(DraftsTest, TwoTextsInOneBalloonGetCellsInSeedOrder) {
  // The two texts get cells in the order they were read, not the order they were made: first, read
  // at x=330, gets the right half.
  const scene::EntityId area = balloon(0, 0, 400, 100);
  const scene::EntityId right_read = text_region(330, 40, 20, 20);
  const scene::EntityId left_read = text_region(50, 40, 20, 20);
  // The first text in the group was read at the right, the second at the left.
  const scene::EntityId first = text("First", {}, right_read).layer;
  const scene::EntityId second = text("Second", {}, left_read).layer;
  const scene::EntityId blank = text("  ", {}, left_read).layer;
  relate(scene::RelationKind::kFlowsIn, first, area);
  relate(scene::RelationKind::kFlowsIn, second, area);
  relate(scene::RelationKind::kFlowsIn, blank, area);

  const scene::Snapshot snapshot = take();
  DependencySet page_dependencies;
  auto made = compilation::balloon_placements(snapshot, page_, scene::testing::lang("en"),
                                              page_dependencies);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The blank text gets no cell, so only two placements exist.
  ASSERT_EQ(made->size(), 2u);
  const ResolvedPlacement& a = made->at(first);
  const ResolvedPlacement& b = made->at(second);
  EXPECT_GT(a.frame.x + a.frame.width / 2, 200);
  EXPECT_LT(b.frame.x + b.frame.width / 2, 200);
  EXPECT_LT(a.frame.width, 400);
  // Both cells carry the same dependency list, which includes any relation flowing into the
  // balloon, so adding a text to it invalidates both.
  EXPECT_EQ(a.dependencies, b.dependencies);  // the balloon's shared list
  EXPECT_TRUE(std::count(a.dependencies->begin(), a.dependencies->end(),
                         D::relations_to(area, "dev.tovana.relation.flows-in")));
  EXPECT_FALSE(page_dependencies.empty());

  // The text draft takes its cell and the balloon's dependencies.
  DependencySet set;
  // Given the placement map, the draft takes its cell's frame and geometry and records the
  // balloon's region component.
  const std::optional<TextDraft> drawn = draft(snapshot, first, set, *made);
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(drawn->frame, a.frame);
  EXPECT_EQ(drawn->geometry, a.geometry);
  const RenderDependencies drawn_list = set.freeze();
  EXPECT_TRUE(std::count(drawn_list->begin(), drawn_list->end(),
                         D::component(area, "dev.tovana.analysis.region")));

  // Alone in its balloon, a text takes the whole balloon.
  const scene::EntityId single_area = balloon(500, 500, 100, 100);
  const scene::EntityId single = text("Alone", {}, right_read).layer;
  relate(scene::RelationKind::kFlowsIn, single, single_area);
  DependencySet again;
  auto more = compilation::balloon_placements(take(), page_, scene::testing::lang("en"), again);
  ASSERT_TRUE(more.has_value());
  // A single text gets the whole balloon rectangle as its frame.
  EXPECT_EQ(more->at(single).geometry, scene::Geometry::rectangle(500, 500, 100, 100));
  EXPECT_EQ(more->at(single).frame, (bubble::Frame{500, 500, 100, 100, 0}));
}

// Two text groups for "en" on one page make balloon_placements fail with a message naming the
// language.
TEST_F(DraftsTest, SeveralTextGroupsForOneLanguageFail) {
  add(page_, {{scene::Group::kKey, scene::testing::group()},
              {scene::TextGroup::kKey, scene::testing::text_group("en")}});
  add(page_, {{scene::Group::kKey, scene::testing::group()},
              {scene::TextGroup::kKey, scene::testing::text_group("en")}});
  DependencySet set;
  auto made = compilation::balloon_placements(take(), page_, scene::testing::lang("en"), set);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text().find("contains multiple text groups for en"), std::string::npos)
      << made.error().text();
}

}  // namespace
}  // namespace tovana::renderer
