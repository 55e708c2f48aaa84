// GCC 12 takes the inactive alternative of a copied origin for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Placing the lines of an imported script into a page's text regions, and the page view.

#include "pipeline/stages/translation/script_place.hpp"
#include "pipeline/stages/translation/page_view.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "pipeline/tests/scenes.hpp"

#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::script {
namespace {

using page::script::ScriptEntry;
using scene::EntityId;
using scene::testing::eid;
namespace view = stages::service::page;

scene::LanguageTag tag(std::string_view text) {
  return scene::LanguageTag::create(text).value();
}

// An entry with no position, placed by order; sfx marks it a sound-effect line.
ScriptEntry line(std::string text, bool sfx = false) {
  return ScriptEntry{std::move(text), std::nullopt, sfx};
}
// An entry at a point given as fractions of the page: on a 100 x 100 page, (0.4, 0.2) is (40, 20).
ScriptEntry at(std::string text, float x, float y) {
  return ScriptEntry{std::move(text), page::Point{x, y}, false};
}

scene::Generation detection() {
  return scene::Generation{scene::ProducerId::create("dev.tovana.pipeline.detection").value(),
                           "tovana", std::nullopt};
}

// Builds scenes step by step, each change previewed onto now_, then places script lines with a
// user edit and reads back layers, visibility and the page's marks.
class ScriptPlacement : public ::testing::Test {
 protected:
  struct Scenes : testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::snap;
  };

  // One more change of the scene, by detection or by the user.
  void change(const std::function<void(scene::Edit&)>& body, bool by_detection = true) {
    // Detection edits make regions count as found by the pipeline; a user edit makes them drawn,
    // which placement leaves alone.
    scene::Edit edit = by_detection ? now_.edit_as(detection()) : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // A page of 100 x 100.
  EntityId add_page() {
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{"", 100, 100}, scene::Position::Last{}).value();
    });
    return *page;
  }

  EntityId add_bubble(const EntityId& page, std::vector<scene::Point> outline) {
    std::optional<EntityId> bubble;
    change([&](scene::Edit& edit) {
      const scene::Geometry geometry{scene::Origin::user(), std::move(outline)};
      bubble = edit.add_analysis_region(page, scene::Position::Last{}, geometry, std::nullopt,
                                        scene::RegionForm::Text)
                   .value();
      const scene::Region kind{scene::Origin::user(),
                               scene::RegionKind::create(scene::RegionKind::kBubble).value(),
                               std::nullopt};
      EXPECT_TRUE(edit.set(*bubble, kind));
    });
    return *bubble;
  }

  // A text region found by detection (or drawn by the user) with a line read from it; returns
  // the line's text content.
  EntityId add_text(const EntityId& page, std::vector<scene::Point> outline, bool sfx = false,
                    std::optional<EntityId> bubble = std::nullopt, bool drawn = false) {
    std::optional<EntityId> content;
    change(
        [&](scene::Edit& edit) {
          const scene::Geometry geometry{scene::Origin::user(), std::move(outline)};
          const EntityId region = edit.add_analysis_region(page, scene::Position::Last{}, geometry,
                                                           std::nullopt, scene::RegionForm::Text)
                                      .value();
          // A sound-effect region gets detection labels where sound effect outscores text, 1.0
          // against 0.9.
          if (sfx) {
            const scene::DetectionAnalysis labels{
                scene::Origin::user(),
                {{scene::RegionKind::builtin(scene::RegionKind::kText), 0.9F},
                 {scene::RegionKind::builtin(scene::RegionKind::kSfx), 1.0F}}};
            EXPECT_TRUE(edit.set(region, labels));
          }
          content = edit.add_text_content(page, scene::Position::Last{}).value();
          // The content is recognised from the region, and the region, not the content, sits
          // inside the bubble.
          EXPECT_TRUE(
              edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *content, region));
          if (bubble) {
            EXPECT_TRUE(edit.add_relation(scene::semantics::kInside.kind(), region, *bubble));
          }
        },
        !drawn);
    return *content;
  }

  // A layer of the content in English holding `text`, as the translation stage leaves it.
  EntityId add_layer(const EntityId& page, const EntityId& content, std::string text) {
    std::optional<EntityId> layer;
    change([&](scene::Edit& edit) {
      // A point layout and a user translation, so the layer exists before placement replaces or
      // clears its text.
      const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                     std::nullopt};
      layer =
          edit.add_text_layer(page, tag("en"), scene::Position::Last{}, content, layout).value();
      EXPECT_TRUE(edit.set(*layer, scene::Translation{{text, scene::Origin::user()}, tag("en")}));
    });
    return *layer;
  }

  // Places the entries with a user edit and moves the scene on.
  Placement run(const EntityId& page, const std::vector<ScriptEntry>& entries) {
    scene::Edit edit = now_.edit();
    // Placement runs in a user edit over the 100 x 100 grey image with the test's FromScript mark;
    // the patch is then committed to now_.
    auto placed = place(edit, now_, page, tag("en"), entries, grey_, false, mark_);
    EXPECT_TRUE(placed.has_value()) << placed.error().full();
    auto patch = std::move(edit).finish();
    EXPECT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
    // On failure an empty Placement comes back so the test goes on after the reported error.
    return placed.value_or(Placement{});
  }

  EntityId layer_of(const EntityId& page, const EntityId& content) {
    // edition_layers maps each content to its English layer; at fails the test if a content has
    // none.
    return stages::service::translate::edition_layers(now_, page, tag("en")).at(content);
  }
  std::optional<std::string> translation(const EntityId& layer) {
    auto value = now_.component<scene::Translation>(layer).value();
    if (!value) return std::nullopt;
    return value->text.value;
  }
  bool visible(const EntityId& layer) {
    auto value = now_.component<scene::Visibility>(layer).value();
    // A layer without a Visibility component counts as visible.
    return !value || value->visible;
  }
  template <class T>
  std::optional<T> mark(const EntityId& page) {
    return now_.component<T>(page).value();
  }

  Scenes scenes_;
  // scenes_ is declared first, so its snapshot exists when now_ is initialised.
  scene::Snapshot now_ = scenes_.snap();
  resize::Grey8 grey_ = resize::Grey8(100, 100);
  FromScript mark_{"ch1.txt", "2026-12-16"};
};

using Placed = std::vector<std::pair<std::size_t, std::string>>;

TEST_F(ScriptPlacement, APageWithoutRegionsKeepsEveryLineAsNotPlaced) {
  const EntityId page = add_page();
  // Positioned lines with no region to go to are all kept as not placed, and no order check is
  // asked for.
  const Placement positioned = run(page, {at("a", 0.1F, 0.1F), at("b", 0.5F, 0.5F)});
  EXPECT_TRUE(positioned.placed.empty());
  EXPECT_EQ(positioned.not_placed, (std::vector<NotPlacedLine>{{"a", false}, {"b", false}}));
  EXPECT_EQ(positioned.check_order, std::nullopt);
  EXPECT_EQ(mark<NotPlaced>(page)->lines, positioned.not_placed);
  EXPECT_EQ(mark<FromScript>(page), mark_);
  EXPECT_EQ(mark<CheckOrder>(page), std::nullopt);

  // Unpositioned lines against a different count of regions ask for an order check of (lines,
  // regions), here (2, 0), and the not-placed entries keep their sfx flags.
  const Placement ordered = run(page, {line("a"), line("b", true)});
  EXPECT_EQ(ordered.not_placed, (std::vector<NotPlacedLine>{{"a", false}, {"b", true}}));
  EXPECT_EQ(ordered.check_order, std::make_pair(2u, 0u));
  EXPECT_EQ(mark<CheckOrder>(page), (CheckOrder{2, 0}));
}

TEST(ScriptAssignment, PointsGoIntoTheirFreeBoxOrElseToTheNearestFreeCentre) {
  auto box = [](float x0, float y0, float x1, float y1) {
    // All boxes share one id; results name a box by its index in the list.
    ScriptBox out(eid(1));
    out.bounds = page::Box{x0, y0, x1, y1};
    return out;
  };
  // Centres at (10, 10), (50, 10) and (90, 90).
  const std::vector<ScriptBox> boxes = {box(0, 0, 20, 20), box(40, 0, 60, 20),
                                        box(80, 80, 100, 100)};
  struct Case {
    const char* name;
    std::vector<ScriptEntry> entries;
    Placed placed;
    std::vector<std::string> left;
  };
  // (0.4, 0.2) is (40, 20), on the left edge of the second box. From (45, 50) the centres lie
  // about 40.3, 53.2 and 60.2 away, so four equal points fill boxes 1, 0 and 2 and d is left. (50,
  // 10) is inside box 1; once it is taken, the next point goes to (10, 10), 40 away, before (90,
  // 90), about 89 away.
  const std::vector<Case> cases = {
      {"edges count as inside", {at("a", 0.4F, 0.2F)}, {{1, "a"}}, {}},
      {"outside every box: nearest centre",
       {at("a", 0.45F, 0.5F), at("b", 0.45F, 0.5F), at("c", 0.45F, 0.5F), at("d", 0.45F, 0.5F)},
       {{1, "a"}, {0, "b"}, {2, "c"}},
       {"d"}},
      {"a taken box passes the point on",
       {at("a", 0.5F, 0.1F), at("b", 0.5F, 0.1F)},
       {{1, "a"}, {0, "b"}},
       {}},
  };
  for (const Case& c : cases) {
    // The fractions are scaled by the width and height passed here, 100 x 100.
    const Placement got = assign(boxes, c.entries, {}, 100, 100, false);
    EXPECT_EQ(got.placed, c.placed) << c.name;
    std::vector<std::string> left;
    for (const NotPlacedLine& l : got.not_placed)
      left.push_back(l.text);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(got.check_order, std::nullopt) << c.name;
  }
  // (30, 10) lies as far from the first centre as from the second: the earlier box wins.
  const Placement tie = assign(boxes, {at("a", 0.25F, 0.125F)}, {}, 120, 80, false);
  // The 120 x 80 size turns (0.25, 0.125) into that point, 20 from both centres.
  EXPECT_EQ(tie.placed, (Placed{{0, "a"}}));
}

TEST_F(ScriptPlacement, LabelPlusPointsGoToTheNearestFreeCentreOnThePage) {
  const EntityId page = add_page();
  const EntityId left = add_text(page, testing::box(0, 0, 20, 20));
  const EntityId right = add_text(page, testing::box(80, 0, 100, 20));
  // (0.7, 0.5) is (70, 50): about 44.7 from the right region's centre (90, 10) and 72.1 from the
  // left's (10, 10), so the first line goes right, the second to the only free box and the third
  // stays out.
  const Placement got = run(page, {at("near right", 0.7F, 0.5F), at("near right too", 0.7F, 0.5F),
                                   at("none left", 0.7F, 0.5F)});
  EXPECT_EQ(got.placed, (Placed{{1, "near right"}, {0, "near right too"}}));
  // Placed text lands in the region's layer in upper case.
  EXPECT_EQ(translation(layer_of(page, right)), "NEAR RIGHT");
  EXPECT_EQ(translation(layer_of(page, left)), "NEAR RIGHT TOO");
  // These positioned lines ask for no order check, though one is left over.
  EXPECT_EQ(mark<NotPlaced>(page)->lines, (std::vector<NotPlacedLine>{{"none left", false}}));
  EXPECT_EQ(mark<CheckOrder>(page), std::nullopt);
}

TEST_F(ScriptPlacement, FiveRegionsAndThreeLinesSetTheTwoLeastLikelyAside) {
  const EntityId page = add_page();
  // Regions of 10 x 10 in a column, read from top to bottom; fill is bubble area over 100.
  auto row = [](double y) { return testing::box(40, y, 50, y + 10); };
  const EntityId loose = add_text(page, row(0));  // no bubble: counts as 1.3
  const EntityId sfx = add_text(page, row(20), true, add_bubble(page, testing::box(0, 0, 40, 40)));
  const EntityId wide =
      add_text(page, row(40), false, add_bubble(page, testing::box(0, 0, 20, 10)));
  const EntityId snug =
      add_text(page, row(60), false, add_bubble(page, testing::box(0, 0, 11, 10)));
  const EntityId big = add_text(page, row(80), false, add_bubble(page, testing::box(0, 0, 20, 20)));
  for (const EntityId& content : {loose, sfx, wide, snug, big})
    add_layer(page, content, "old");

  // Region area is 100, so fills are 16 for the sfx bubble, 2 for wide, 1.1 for snug and 4 for
  // big, with loose at 1.3. The sound-effect region and snug, the lowest fill, go aside; the other
  // three take the lines top to bottom.
  const Placement got = run(page, {line("one"), line("two"), line("three")});
  EXPECT_EQ(got.placed, (Placed{{0, "one"}, {2, "two"}, {4, "three"}}));
  EXPECT_TRUE(got.not_placed.empty());
  EXPECT_EQ(got.check_order, std::make_pair(3u, 5u));
  EXPECT_EQ(translation(layer_of(page, loose)), "ONE");
  EXPECT_EQ(translation(layer_of(page, wide)), "TWO");
  EXPECT_EQ(translation(layer_of(page, big)), "THREE");
  // The set-aside regions' old layers lose their translation and are hidden, while placed ones
  // stay visible.
  for (const EntityId& aside : {sfx, snug}) {
    EXPECT_EQ(translation(layer_of(page, aside)), std::nullopt);
    EXPECT_FALSE(visible(layer_of(page, aside)));
  }
  EXPECT_TRUE(visible(layer_of(page, wide)));
  EXPECT_EQ(mark<CheckOrder>(page), (CheckOrder{3, 5}));
  EXPECT_EQ(mark<NotPlaced>(page), std::nullopt);
}

TEST_F(ScriptPlacement, SoundEffectLinesFillTheRegionsSetAside) {
  const EntityId page = add_page();
  add_text(page, testing::box(0, 0, 10, 10));
  // One plain and one sound-effect region; sfx lines fill both in reading order, and ZAP, with no
  // region left, stays out with its sfx flag.
  add_text(page, testing::box(0, 50, 10, 60), true);
  const Placement got = run(page, {line("BANG", true), line("POW", true), line("ZAP", true)});
  EXPECT_EQ(got.placed, (Placed{{0, "BANG"}, {1, "POW"}}));
  EXPECT_EQ(got.not_placed, (std::vector<NotPlacedLine>{{"ZAP", true}}));
  // Three lines against two regions give the check (3, 2).
  EXPECT_EQ(got.check_order, std::make_pair(3u, 2u));
}

TEST_F(ScriptPlacement, AnEmptyScriptHidesEveryRegionAndTheMarksComeAndGo) {
  const EntityId page = add_page();
  const EntityId a = add_text(page, testing::box(0, 0, 10, 10));
  const EntityId b = add_text(page, testing::box(0, 50, 10, 60));
  add_layer(page, a, "old a");

  // Three unpositioned lines for two regions leave z unplaced and ask for a (3, 2) check.
  run(page, {line("x"), line("y"), line("z")});
  EXPECT_EQ(mark<CheckOrder>(page), (CheckOrder{3, 2}));
  EXPECT_EQ(mark<NotPlaced>(page)->lines, (std::vector<NotPlacedLine>{{"z", false}}));

  // As many positioned lines as regions: both marks go.
  run(page, {at("p", 0.05F, 0.05F), at("q", 0.05F, 0.55F)});
  // (0.05, 0.05) is (5, 5), inside a, and (0.05, 0.55) is (5, 55), inside b, so q lands in b's
  // layer in upper case.
  EXPECT_EQ(mark<CheckOrder>(page), std::nullopt);
  EXPECT_EQ(mark<NotPlaced>(page), std::nullopt);
  EXPECT_EQ(translation(layer_of(page, b)), "Q");

  // An empty script places nothing, clears and hides every region's layer and asks for a (0, 2)
  // check; the FromScript mark stays.
  const Placement empty = run(page, {});
  EXPECT_TRUE(empty.placed.empty());
  EXPECT_EQ(empty.check_order, std::make_pair(0u, 2u));
  for (const EntityId& content : {a, b}) {
    EXPECT_EQ(translation(layer_of(page, content)), std::nullopt);
    EXPECT_FALSE(visible(layer_of(page, content)));
  }
  EXPECT_EQ(mark<CheckOrder>(page), (CheckOrder{0, 2}));
  EXPECT_EQ(mark<FromScript>(page), mark_);
}

TEST_F(ScriptPlacement, ThePlacedLinesBecomeTheUsersAndDrawnRegionsAreLeftAlone) {
  const EntityId page = add_page();
  const EntityId found = add_text(page, testing::box(0, 0, 10, 10));
  // drawn is made by a user edit, so its typed layer keeps its text and gets no Visibility.
  const EntityId drawn = add_text(page, testing::box(0, 50, 10, 60), false, std::nullopt, true);
  const EntityId typed = add_layer(page, drawn, "mine");

  const Placement got = run(page, {line("hello")});
  EXPECT_EQ(got.placed, (Placed{{0, "hello"}}));
  // One line for the one found region: the counts match, so no order check; the drawn region is
  // not counted.
  EXPECT_EQ(got.check_order, std::nullopt);
  const EntityId layer = layer_of(page, found);
  // Placing hands the content and its layer to the user: their entity origins, the translation and
  // the visibility all become user-owned, in English.
  for (const EntityId& entity : {layer, found})
    EXPECT_TRUE(now_.component<scene::EntityOrigin>(entity).value()->origin.is_user());
  EXPECT_TRUE(now_.component<scene::Translation>(layer).value()->text.origin.is_user());
  EXPECT_EQ(now_.component<scene::Translation>(layer).value()->language, tag("en"));
  EXPECT_TRUE(now_.component<scene::Visibility>(layer).value()->origin.is_user());
  EXPECT_EQ(translation(typed), "mine");
  EXPECT_EQ(now_.component<scene::Visibility>(typed).value(), std::nullopt);

  // Only a user edit may hand the lines to the user.
  scene::Edit pipeline = now_.edit_as(detection());
  // place fails here with the scene's ownership error instead of returning a placement.
  auto refused = place(pipeline, now_, page, tag("en"), {line("x")}, grey_, false, mark_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().full().find("pipeline edits cannot claim user entity ownership"),
            std::string::npos)
      << refused.error().full();
}

TEST(ScriptVisibility, TurningALineOnOrOffKeepsTheOpacity) {
  // used sets visible and a user origin but keeps the 0.25 opacity; with no prior visibility it
  // starts at full opacity.
  const scene::Visibility faded{scene::Origin::generated(detection()), true, 0.25F};
  const scene::Visibility off = used(faded, false);
  EXPECT_FALSE(off.visible);
  EXPECT_EQ(off.opacity, 0.25F);
  EXPECT_TRUE(off.origin.is_user());
  EXPECT_EQ(used(std::nullopt, true).opacity, 1.0F);
  EXPECT_TRUE(used(std::nullopt, true).visible);
}

TEST_F(ScriptPlacement, ASoundEffectBoxIsTheLabelOfTheRegionTheLineWasReadFrom) {
  const EntityId page = add_page();
  const EntityId plain = add_text(page, testing::box(0, 0, 10, 10));
  const EntityId bang = add_text(page, testing::box(0, 50, 10, 60), true);
  std::optional<EntityId> unread;
  change([&](scene::Edit& edit) {
    // This content has no recognised-from relation, so there is no region to look at.
    unread = edit.add_text_content(page, scene::Position::Last{}).value();
  });
  EXPECT_FALSE(sound_effect_box(now_, plain).value());
  // true only where the line's region is labelled with sound effect on top.
  EXPECT_TRUE(sound_effect_box(now_, bang).value());
  EXPECT_FALSE(sound_effect_box(now_, *unread).value());
}

// Builds scenes directly through the scene fixture rather than through edits.
class PageView : public testing::SceneFixture {};

// Bubble eid(2) holds text regions eid(3) and eid(4); eid(5) has no geometry and is left out of
// texts; eid(6) is the content recognised from eid(3).
TEST_F(PageView, SummarisesTextRegionsWithTheirBubblesLabelsAndRoles) {
  using scene::testing::rid;
  const EntityId page = scene_.page(eid(1));
  const auto bubble = testing::box(0, 0, 50, 50);
  scene_.add(page, eid(2),
             testing::region_components(scene::RegionKind::kBubble, scene::Origin::user(), bubble));
  scene_.add(page, eid(3),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                        testing::box(1, 2, 9, 8)));
  scene_.add(page, eid(4),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                        testing::box(20, 20, 30, 40)));
  scene_.add(page, eid(5),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(), {}));
  set(eid(4), scene::DetectionAnalysis{scene::Origin::user(),
                                       {{scene::RegionKind::builtin(scene::RegionKind::kSfx), 1}}});
  scene_.add(page, eid(6), scene::testing::plain());
  set(eid(6), scene::TextContent{});
  set(eid(6), scene::TextRole{scene::Origin::user(), "dev.tovana.text.dialogue"});
  const auto inside = scene::semantics::kInside.kind();
  scene_.relate(rid(1), scene::Relation{scene::Origin::user(), inside, eid(3), eid(2)});
  scene_.relate(rid(2), scene::Relation{scene::Origin::user(), inside, eid(4), eid(2)});
  scene_.relate(rid(3), scene::Relation{scene::Origin::user(),
                                        scene::semantics::kRecognizedFrom.kind(), eid(6), eid(3)});

  const view::PageView got = view::view(snap(), page).value();
  ASSERT_EQ(got.bubbles.size(), 1u);
  // The bubble's box outline has four points.
  EXPECT_EQ(got.bubbles[0].size(), 4u);
  ASSERT_EQ(got.texts.size(), 2u);
  // Both texts carry 0, both being inside the only bubble; the flag is set for eid(4), labelled
  // sound effect.
  EXPECT_EQ(got.texts[0], (view::ViewText{0, page::Box{1, 2, 9, 8}, false}));
  EXPECT_EQ(got.texts[1], (view::ViewText{0, page::Box{20, 20, 30, 40}, true}));
  // Roles are keyed by the region a line was read from, without the text-role prefix.
  EXPECT_EQ(got.roles, (std::map<EntityId, std::string>{{eid(3), "dialogue"}}));
}

TEST_F(PageView, ABubbleWithoutGeometryFailsTheView) {
  const EntityId page = scene_.page(eid(1));
  scene_.add(page, eid(2),
             testing::region_components(scene::RegionKind::kBubble, scene::Origin::user(), {}));
  scene_.add(page, eid(3),
             testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                        testing::box(1, 2, 9, 8)));
  scene_.relate(
      scene::testing::rid(1),
      scene::Relation{scene::Origin::user(), scene::semantics::kInside.kind(), eid(3), eid(2)});
  auto failed = view::view(snap(), page);
  ASSERT_FALSE(failed.has_value());
  // A text inside a bubble with no outline fails the whole view, naming that bubble.
  EXPECT_EQ(failed.error().full(), fmt::format("bubble {} has no geometry", eid(2)));
}

}  // namespace
}  // namespace tovana::pipeline::script
