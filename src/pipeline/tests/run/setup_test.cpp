// A run's set-up against a snapshot: stages, pages, regions and entity sets, the retouch check,
// the plan reported, and the scope tests the stages use.

#include "pipeline/run/setup.hpp"

#include "pipeline/tests/scenes.hpp"
#include "scene/components/structure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace tovana::pipeline {
namespace {

using request::Operation;
using request::Request;
using scene::EntityId;
using scene::testing::eid;
using scene::testing::relation;
using scene::testing::rid;
using Ids = std::vector<EntityId>;

// Each set_up call takes a fresh snap() of scene_, so tests that change scene_ or the project
// first see the change.
class Setup : public testing::SceneFixture {
 protected:
  // Three pages; page 1 holds a region (2) with a child (3), a text content (4), a layer (5)
  // and an unrelated entity (6); page 2 holds a bubble (7) with a child (8) and an entity (9).
  Setup() {
    // The pages are added in this order, and it is the project order that page lists are reported
    // in.
    scene_.page(eid(1));
    scene_.page(eid(10));
    scene_.page(eid(20));
    // The region's box runs from 100 to 200 on both axes; the region test at the end relies on
    // this.
    region(eid(1), eid(2), 100, 100, 200, 200);
    scene_.add(eid(2), eid(3));
    scene_.add(eid(1), eid(4));
    scene_.add(eid(1), eid(5));
    scene_.add(eid(1), eid(6));
    region(eid(10), eid(7), 0, 0, 50, 50);
    scene_.add(eid(7), eid(8));
    scene_.add(eid(10), eid(9));
    scene_.relate(rid(1), relation("dev.tovana.relation.recognized-from", eid(4), eid(2)));
    scene_.relate(rid(2), relation("dev.tovana.relation.presents", eid(5), eid(4)));
    // Across pages: the layer flows in a bubble of page 2.
    scene_.relate(rid(3), relation("dev.tovana.relation.flows-in", eid(5), eid(7)));
    // Not a scope relation.
    scene_.relate(rid(4), relation("dev.tovana.relation.anchored-to", eid(5), eid(6)));
  }

  // Adds a user-made text region whose box is given by its two corners.
  void region(const EntityId& parent, const EntityId& id, double x0, double y0, double x1,
              double y1) {
    scene_.add(parent, id,
               testing::region_components(scene::RegionKind::kText, scene::Origin::user(),
                                          testing::box(x0, y0, x1, y1)));
  }

  // The width defaults to 1; the scheduler limits tested below derive from it.
  tl::expected<RunSetup, PipelineError> set_up(Request request, std::size_t width = 1) {
    return RunSetup::create(snap(), request, width);
  }
  // A set-up that wrongly succeeds yields "<set up>", which then fails to match the expected
  // refusal text.
  std::string failure(Request request) {
    auto made = set_up(std::move(request));
    return made ? std::string("<set up>") : made.error().message();
  }
};

TEST_F(Setup, StagesAndPagesInTheirFixedOrders) {
  auto through = set_up(Request(scope::Project{}, Operation::Through{Stage::Inpainting}));
  ASSERT_TRUE(through);
  EXPECT_EQ(through->stages, (std::vector<Stage>{Stage::Detection, Stage::Inpainting}));
  EXPECT_EQ(*through->scope.pages, (Ids{eid(1), eid(10), eid(20)}));
  EXPECT_FALSE(through->scope.region);
  EXPECT_FALSE(through->scope.entities);
  EXPECT_FALSE(through->includes_ocr);

  // The duplicate page 20 is dropped and the pages follow project order. The stages are sorted
  // into their fixed order, so 2 pages × 2 stages give 4 work items.
  auto pages = set_up(Request(scope::Pages{{eid(20), eid(1), eid(20)}},
                              Operation::Stages{{Stage::Translation, Stage::Ocr}}));
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages->scope.pages, (Ids{eid(1), eid(20)}));
  EXPECT_EQ(pages->stages, (std::vector<Stage>{Stage::Ocr, Stage::Translation}));
  EXPECT_TRUE(pages->includes_ocr);
  EXPECT_EQ(pages->scheduler.total_work_items(), 4u);
}

TEST_F(Setup, RefusesWhatCannotRun) {
  // Each request is paired with the exact message its refusal must carry.
  const std::pair<Request, std::string> cases[] = {
      {Request(scope::Project{}, Operation::Stages{}),
       "pipeline failed: at least one pipeline stage must be selected"},
      {Request(scope::Pages{}, Operation::Full{}), "pipeline failed: page scope is empty"},
      {Request(scope::Pages{{eid(1), eid(2)}}, Operation::Full{}),
       "pipeline failed: " + scene::testing::not_found(eid(2))},
      {Request(scope::Region{eid(3), {0, 0, 1, 1}}, Operation::Full{}),
       "pipeline failed: " + scene::testing::not_found(eid(3))},
      {Request(scope::Entities{}, Operation::Only{Stage::Translation}),
       "pipeline failed: entity scope is empty"},
      {Request(scope::Entities{{eid(99)}}, Operation::Only{Stage::Translation}),
       "pipeline failed: " + scene::testing::not_found(eid(99))},
      // Detection and cleaning are refused first, even for an empty list.
      {Request(scope::Entities{}, Operation::Full{}),
       "pipeline failed: detection and inpainting do not support entity-only scope"},
      {Request(scope::Entities{{eid(3)}}, Operation::Only{Stage::Inpainting}),
       "pipeline failed: detection and inpainting do not support entity-only scope"},
  };
  for (const auto& [request, message] : cases)
    EXPECT_EQ(failure(request), message);
}

TEST_F(Setup, RegionBoundsMustBeFiniteAndNonEmpty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // These are refused: zero or negative width or height, and NaN or infinity in any field.
  const scope::Bounds refused[] = {{0, 0, 0, 10},    {0, 0, 10, 0},    {0, 0, -1, 10},
                                   {nan, 0, 10, 10}, {0, inf, 10, 10}, {0, 0, inf, 10},
                                   {0, 0, 10, nan}};
  for (const scope::Bounds& b : refused) {
    EXPECT_EQ(failure(Request(scope::Region{eid(1), b}, Operation::Full{})),
              "pipeline failed: region bounds must be finite and non-empty")
        << b.x << " " << b.y << " " << b.width << " " << b.height;
  }
  // A negative origin and an extent that is tiny but positive are accepted. The run's only page is
  // the region's page, and the bounds are kept as given.
  auto tiny = set_up(Request(scope::Region{eid(10), {-5, -5, 1e-300, 1e-300}}, Operation::Full{}));
  ASSERT_TRUE(tiny) << tiny.error().message();
  EXPECT_EQ(*tiny->scope.pages, Ids{eid(10)});
  EXPECT_EQ(tiny->scope.region->first, eid(10));
  EXPECT_EQ(tiny->scope.region->second, (scope::Bounds{-5, -5, 1e-300, 1e-300}));
}

TEST_F(Setup, AnEntityScopeClosesOverTheFiveRelationKindsButKeepsItsOwnPages) {
  // The closure reaches bubble 7 on page 10, yet the run's pages come only from the requested
  // entities, so page 10 is not added.
  auto made = set_up(Request(scope::Entities{{eid(2)}}, Operation::Only{Stage::Translation}));
  ASSERT_TRUE(made) << made.error().message();
  // The region's subtree (2, 3); the content recognised from it (4); the layer presenting the
  // content (5); the bubble the layer flows in (7) without its child. Not 6: anchored-to is
  // not followed.
  EXPECT_EQ(*made->scope.entities, (std::set<EntityId>{eid(2), eid(3), eid(4), eid(5), eid(7)}));
  EXPECT_EQ(*made->scope.pages, Ids{eid(1)});

  // Entity 3 lies on page 1 and entity 9 on page 10, and the pages come out in project order.
  // Neither entity has children or relations, so the set is exactly the two.
  auto both = set_up(Request(scope::Entities{{eid(9), eid(3)}}, Operation::Only{Stage::Ocr}));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both->scope.pages, (Ids{eid(1), eid(10)}));
  EXPECT_EQ(*both->scope.entities, (std::set<EntityId>{eid(3), eid(9)}));
}

// Each request retouches entity 2 on the given page.
TEST_F(Setup, ARetouchNeedsItsPageAndTheCleaningStage) {
  auto with_retouch = [](scope::Scope scope, Operation op, EntityId page) {
    Request r(std::move(scope), std::move(op));
    r.retouch.emplace(page, Ids{eid(2)});
    return r;
  };
  const std::string refused =
      "pipeline inpainting failed: the page to retouch is outside the cleaning scope";
  // Page 10 lies outside a scope that holds only page 1.
  EXPECT_EQ(failure(with_retouch(scope::Pages{{eid(1)}}, Operation::Full{}, eid(10))), refused);
  // Running through translation does not include cleaning.
  EXPECT_EQ(
      failure(with_retouch(scope::Pages{{eid(1)}}, Operation::Through{Stage::Translation}, eid(1))),
      refused);
  auto made =
      set_up(with_retouch(scope::Pages{{eid(1)}}, Operation::Only{Stage::Inpainting}, eid(1)));
  EXPECT_TRUE(made);
  // Page 1 is in the project scope, but an OCR-only run has no cleaning stage. The error is still
  // tagged with inpainting.
  auto error = set_up(with_retouch(scope::Project{}, Operation::Only{Stage::Ocr}, eid(1)));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().stage(), Stage::Inpainting);
}

// A failed set-up reports nothing. A successful one reports a single Started event carrying its
// pages and stages.
TEST_F(Setup, ReportsThePlanOnlyWhenItSucceeds) {
  std::vector<progress::Progress> events;
  auto callback = std::make_shared<const std::function<void(const progress::Progress&)>>(
      [&](const progress::Progress& p) { events.push_back(p); });
  Request bad(scope::Pages{}, Operation::Full{});
  bad.progress = callback;
  EXPECT_FALSE(set_up(bad));
  EXPECT_TRUE(events.empty());

  Request good(scope::Pages{{eid(10)}}, Operation::Through{Stage::Ocr});
  good.progress = callback;
  EXPECT_TRUE(set_up(good));
  ASSERT_EQ(events.size(), 1u);
  const auto& started = std::get<progress::Started>(events[0]);
  EXPECT_EQ(started.pages, Ids{eid(10)});
  EXPECT_EQ(started.stages, (std::vector<Stage>{Stage::Detection, Stage::Ocr}));
}

// With no language requested, the project's language is used. Width 3 gives a per-stage limit of 3
// and an open-page limit of 4 + 3 - 1 = 6, and 3 pages × 4 stages give 12 work items.
TEST_F(Setup, TargetLanguageAndSchedulerLimits) {
  set_project(scene::Project{std::nullopt, {scene::testing::lang("fr")}});
  Request plain(scope::Project{}, Operation::Full{});
  auto made = set_up(plain, 3);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->target_language, "fr");
  EXPECT_EQ(made->scheduler.per_stage_limit(), 3u);
  EXPECT_EQ(made->scheduler.open_page_limit(), 6u);
  EXPECT_EQ(made->scheduler.total_work_items(), 12u);
  EXPECT_EQ(made->base_revision, snap().revision());

  Request chosen(scope::Project{}, Operation::Only{Stage::Ocr});
  chosen.target_language = "de";
  chosen.translate_in_order = true;
  // A width of 0 is raised to 1. With a single stage, the open-page limit is 1 + 1 - 1 = 1.
  auto narrow = set_up(chosen, 0);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->target_language, "de");
  EXPECT_EQ(narrow->scheduler.per_stage_limit(), 1u);
  EXPECT_EQ(narrow->scheduler.open_page_limit(), 1u);
  EXPECT_TRUE(narrow->scheduler.in_order());
}

// An empty project is not refused, unlike an empty page list. It simply gives a run with no work.
TEST_F(Setup, AProjectWithoutPagesGivesARunWithoutWork) {
  scene_ = scene::testing::Scene();
  auto made = set_up(Request(scope::Project{}, Operation::Full{}));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->scope.pages->empty());
  EXPECT_EQ(made->scheduler.total_work_items(), 0u);
}

// A child resolves to the page above it, a page resolves to itself, and an unknown id gives no
// page.
TEST_F(Setup, ContainingPageWalksUp) {
  const scene::Snapshot s = snap();
  EXPECT_EQ(scope::containing_page(s, eid(3)).value(), eid(1));
  EXPECT_EQ(scope::containing_page(s, eid(10)).value(), eid(10));
  EXPECT_FALSE(scope::containing_page(s, eid(99)));
}

// Arguments are the snapshot, the scope's page, an optional entity set, optional bounds, and the
// entity tested.
TEST_F(Setup, ContainsEntityByPageSetAndRegion) {
  const scene::Snapshot s = snap();
  const std::set<EntityId> set = {eid(3)};
  using B = std::optional<scope::Bounds>;
  EXPECT_TRUE(scope::contains_entity(s, eid(1), nullptr, std::nullopt, eid(6)).value());
  EXPECT_FALSE(scope::contains_entity(s, eid(10), nullptr, std::nullopt, eid(6)).value());
  EXPECT_TRUE(scope::contains_entity(s, eid(1), &set, B({0, 0, 1, 1}), eid(3)).value());
  EXPECT_FALSE(scope::contains_entity(s, eid(1), &set, std::nullopt, eid(2)).value());
  // The region entity 2 spans 100..200 on both axes.
  const std::pair<scope::Bounds, bool> regions[] = {
      {{150, 150, 10, 10}, true},   {{0, 0, 100, 100}, false}, {{200, 100, 50, 50}, false},
      {{0, 0, 100.5, 100.5}, true}, {{190, 50, 5, 51}, true},  {{190, 50, 5, 50}, false},
  };
  // Bounds must overlap the region's area; touching an edge is not enough. For example, y 50 + 50
  // ends at 100 and fails, while 50 + 51 reaches 101 and passes.
  for (const auto& [bounds, inside] : regions) {
    EXPECT_EQ(scope::contains_entity(s, eid(1), nullptr, bounds, eid(2)).value(), inside)
        << bounds.x << "," << bounds.y << "," << bounds.width << "," << bounds.height;
  }
  // Without geometry nothing lies in a region.
  EXPECT_FALSE(scope::contains_entity(s, eid(1), nullptr, B({0, 0, 1e9, 1e9}), eid(6)).value());
  // An unknown entity gives no result at all rather than false.
  EXPECT_FALSE(scope::contains_entity(s, eid(1), nullptr, std::nullopt, eid(99)));
}

}  // namespace
}  // namespace tovana::pipeline
