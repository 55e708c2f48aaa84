// The queries of the open project: choosing and reconciling the active page, choosing the shown
// edition, and turning canvas frames into geometries.

#include "app/project.hpp"

#include "runtime/runtime.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "scene/typed_edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

using scene::EntityId;

// Each test gets a fresh session in its own temporary folder and a Project built on it. project_
// is optional because the Project can only be made after the session has been created through the
// runtime.
class ProjectQueriesTest : public ::testing::Test {
 protected:
  ProjectQueriesTest() {
    auto session = rt_.block_on(scene::Session::create(dir_ / "project"));
    EXPECT_TRUE(session.has_value()) << session.error().message();
    project_.emplace(*std::move(session), "Vol 1");
  }

  // Valid once the constructor has emplaced the project.
  Project& project() { return *project_; }

  // Commits one user edit, recorded as an undo step.
  void change(const std::function<void(scene::Edit&)>& body) {
    // finish consumes the edit and gives a patch or an error. The patch is committed through the
    // runtime and then recorded, so that the commit becomes the step undo goes back over.
    scene::Edit edit = project().snapshot().edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    auto done = rt_.block_on(project().commit(*std::move(patch)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    project().record_commit(*done);
  }
  // All pages go into one edit and so one undo step. Their names run "1", "2", …, each is 800 x
  // 1200, and each is appended last, so the returned ids follow page order.
  std::vector<EntityId> add_pages(int count) {
    std::vector<EntityId> pages;
    change([&](scene::Edit& edit) {
      for (int i = 0; i < count; ++i) {
        auto page =
            edit.add_page(scene::Page{std::to_string(i + 1), 800, 1200}, scene::Position::Last{});
        // A failed ASSERT leaves only the lambda. change then still finishes and commits the pages
        // already added.
        ASSERT_TRUE(page.has_value()) << page.error().message();
        pages.push_back(*page);
      }
    });
    return pages;
  }
  void remove(const EntityId& page) {
    change([&](scene::Edit& edit) { ASSERT_TRUE(edit.remove_entity(page).has_value()); });
  }
  // The project value is built from defaults, so only its editions list is set. Each tag is parsed
  // with LanguageTag::create.
  void set_editions(const std::vector<std::string>& tags) {
    scene::Project value;
    for (const std::string& tag : tags)
      value.editions.push_back(*scene::LanguageTag::create(tag));
    change([&](scene::Edit& edit) { ASSERT_TRUE(edit.set_project(value).has_value()); });
  }

  // Declared before project_, so the folder and the runtime are made first and destroyed after the
  // project that uses them.
  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<Project> project_;
};

// Selecting records the active page, and page_order lists the pages in the order they were added.
// An unknown id is an error and leaves the active page as it was.
TEST_F(ProjectQueriesTest, SelectingAPageRemembersTheOrderAndRefusesUnknownPages) {
  const auto pages = add_pages(2);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  EXPECT_EQ(project().active_page(), pages[1]);
  EXPECT_EQ(project().page_order(), pages);

  const auto missing = project().select_page(EntityId::create());
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(project().active_page(), pages[1]);
}

// Removing a page other than the active one keeps the active page and drops the removed page from
// the order.
TEST_F(ProjectQueriesTest, ReconcileKeepsAnActivePageThatStillExists) {
  const auto pages = add_pages(3);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  remove(pages[0]);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[1]);
  EXPECT_EQ(project().page_order(), (std::vector<EntityId>{pages[1], pages[2]}));
}

// The order is p0 p1 p2 p3 with p1 active. With p1 and p2 gone, the next survivor after p1 is p3.
// With p3 gone too, nothing follows it, so the page before it, p0, is chosen.
TEST_F(ProjectQueriesTest, ReconcilePrefersTheNextRememberedPageThenThePreviousOne) {
  const auto pages = add_pages(4);
  // Removing the active page and the one after it: the next surviving page wins.
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  remove(pages[1]);
  remove(pages[2]);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[3]);

  // The active page was last in the remembered order: the page before it.
  remove(pages[3]);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[0]);
}

// Both with no active page and with an id outside the order, reconcile picks the first page in the
// order.
TEST_F(ProjectQueriesTest, ReconcileFallsBackToTheFirstPage) {
  const auto pages = add_pages(3);
  // No page active.
  project().set_active_page(std::nullopt);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[0]);

  // An active page that was never in the remembered order.
  project().set_active_page(EntityId::create());
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[0]);
}

// add_pages made both pages in one commit, so one undo removes them both, and reconcile leaves
// neither an active page nor an order.
TEST_F(ProjectQueriesTest, UndoingTheOnlyPagesLeavesNoActivePage) {
  const auto pages = add_pages(2);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  ASSERT_TRUE(rt_.block_on(project().undo()).has_value());
  project().reconcile_page();
  EXPECT_FALSE(project().active_page().has_value());
  EXPECT_TRUE(project().page_order().empty());
}

// "pt-br" is a well-formed tag but does not match "pt-BR", so matching is case-sensitive. "pt_BR"
// does not parse at all. After each failure the shown edition stays "en".
TEST_F(ProjectQueriesTest, EditionsAreMatchedExactly) {
  EXPECT_TRUE(project().editions().empty());
  set_editions({"pt-BR", "ja"});
  ASSERT_EQ(project().editions().size(), 2u);
  EXPECT_EQ(project().editions()[0].text(), "pt-BR");
  EXPECT_EQ(project().editions()[1].text(), "ja");

  const auto lower = project().select_edition("pt-br");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().display(), "the project has no pt-br edition");
  EXPECT_EQ(project().edition().text(), "en");

  const auto bad = project().select_edition("pt_BR");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("invalid language tag: pt_BR"), std::string::npos)
      << bad.error().display();

  ASSERT_TRUE(project().select_edition("pt-BR").has_value());
  EXPECT_EQ(project().edition().text(), "pt-BR");
}

// Turned frames go through trigonometry, so coordinates are compared within 1e-9 rather than
// exactly.
void expect_points(const scene::Geometry& g, const std::vector<scene::Point>& want) {
  ASSERT_EQ(g.points.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(g.points[i].x, want[i].x, 1e-9) << "point " << i;
    EXPECT_NEAR(g.points[i].y, want[i].y, 1e-9) << "point " << i;
  }
}

// The frame's x, y, width and height give the corners clockwise from the top left, and the
// geometry counts as the user's own.
TEST(GeometryFromFrame, UnturnedFrameIsItsRectangle) {
  const auto g = Project::geometry_from_frame(10, 20, 30, 40, 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_TRUE(g->origin.is_user());
  expect_points(*g, {{10, 20}, {40, 20}, {40, 60}, {10, 60}});
}

// Each corner is turned about the centre by (dx, dy) → (−dy, dx). The top left's offset (−15, −20)
// becomes (20, −15), which is (45, 25).
TEST(GeometryFromFrame, QuarterTurnIsClockwiseAboutTheCentre) {
  // Centre (25, 40); on a y-down canvas the top-left corner swings to the top right.
  const auto g = Project::geometry_from_frame(10, 20, 30, 40, 90);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  expect_points(*g, {{45, 25}, {45, 55}, {5, 55}, {5, 25}});
}

// Zero width, negative height, and NaN or infinity in a coordinate, a dimension or the angle all
// give the same error.
TEST(GeometryFromFrame, RefusesEmptyAndNonFiniteFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x, y, w, h, angle;
  } cases[] = {{0, 0, 0, 10, 0},    {0, 0, 10, -1, 0},  {nan, 0, 10, 10, 0},
               {0, inf, 10, 10, 0}, {0, 0, nan, 10, 0}, {0, 0, 10, 10, nan}};
  for (const auto& c : cases) {
    const auto g = Project::geometry_from_frame(c.x, c.y, c.w, c.h, c.angle);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().display(), "frame must contain finite coordinates and positive dimensions");
  }
}

}  // namespace
}  // namespace tovana::app
