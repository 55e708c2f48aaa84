// The queries of the open project: choosing and reconciling the active page, choosing the shown
// edition, the rules about lines, and turning canvas frames into geometries.

#include "app/project/project.hpp"
#include "app/tests/project_edits.hpp"

#include "pipeline/run/script.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/typed_edit.hpp"
#include "scene/views.hpp"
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

// A fresh session is created in a temporary directory and wrapped in a Project named "Vol 1".
// Tests reach it through project(), which assumes the constructor succeeded.
class ProjectQueriesTest : public ::testing::Test {
 protected:
  ProjectQueriesTest() {
    // block_on runs the asynchronous session creation to completion on rt_.
    auto session = rt_.block_on(scene::Session::create(dir_ / "project"));
    // gtest does not allow ASSERT in a constructor, so a failure here can only be reported with
    // EXPECT.
    EXPECT_TRUE(session.has_value()) << session.error().message();
    project_.emplace(*std::move(session), "Vol 1");
  }

  Project& project() { return *project_; }

  // Commits one user edit, recorded as an undo step.
  void change(const std::function<void(scene::Edit&)>& body) {
    testing::commit_user_edit(rt_, project(), body);
  }
  // All pages are added in one edit, so one undo removes them all. Pages are named "1" to count,
  // are 800 by 1200, and are returned in the order they were added.
  std::vector<EntityId> add_pages(int count) {
    std::vector<EntityId> pages;
    change([&](scene::Edit& edit) {
      for (int i = 0; i < count; ++i) {
        auto page =
            edit.add_page(scene::Page{std::to_string(i + 1), 800, 1200}, scene::Position::Last{});
        // An ASSERT failure returns only from the lambda, so the other pages of the loop are not
        // added.
        ASSERT_TRUE(page.has_value()) << page.error().message();
        pages.push_back(*page);
      }
    });
    return pages;
  }
  void remove(const EntityId& page) {
    change([&](scene::Edit& edit) { ASSERT_TRUE(edit.remove_entity(page).has_value()); });
  }
  // Replaces the project value with one whose editions are the given tags, in order. Each tag must
  // be valid because create is dereferenced unchecked.
  void set_editions(const std::vector<std::string>& tags) {
    scene::Project value;
    for (const std::string& tag : tags)
      value.editions.push_back(*scene::LanguageTag::create(tag));
    change([&](scene::Edit& edit) { ASSERT_TRUE(edit.set_project(value).has_value()); });
  }

  // Members are destroyed in reverse order, so project_ goes before the runtime and the directory
  // it was created with.
  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  std::optional<Project> project_;
};

TEST_F(ProjectQueriesTest, SelectingAPageRemembersTheOrderAndRefusesUnknownPages) {
  const auto pages = add_pages(2);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  EXPECT_EQ(project().active_page(), pages[1]);
  // page_order lists every page in document order, not just the selected one.
  EXPECT_EQ(project().page_order(), pages);

  const auto missing = project().select_page(EntityId::create());
  // Selecting an unknown id fails and leaves the active page as it was.
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(project().active_page(), pages[1]);
}

TEST_F(ProjectQueriesTest, ReconcileKeepsAnActivePageThatStillExists) {
  const auto pages = add_pages(3);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  remove(pages[0]);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[1]);
  // Reconciling also drops removed pages from the remembered order.
  EXPECT_EQ(project().page_order(), (std::vector<EntityId>{pages[1], pages[2]}));
}

TEST_F(ProjectQueriesTest, ReconcilePrefersTheNextRememberedPageThenThePreviousOne) {
  const auto pages = add_pages(5);
  // Removing the active page and the one after it: the next surviving page wins.
  ASSERT_TRUE(project().select_page(pages[2]).has_value());
  remove(pages[2]);
  remove(pages[3]);
  project().reconcile_page();
  // The remembered order was pages 0 to 4 with page 2 active. Page 3, next after it, is gone, so
  // the search moves on to page 4.
  EXPECT_EQ(project().active_page(), pages[4]);

  // The active page was last in the remembered order: the page just before it, not the first.
  remove(pages[4]);
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[1]);
}

TEST_F(ProjectQueriesTest, ReconcileFallsBackToTheFirstPage) {
  const auto pages = add_pages(3);
  // No page active.
  project().set_active_page(std::nullopt);
  project().reconcile_page();
  // With no active page, the first page in order is chosen.
  EXPECT_EQ(project().active_page(), pages[0]);

  // An active page that was never in the remembered order.
  project().set_active_page(EntityId::create());
  project().reconcile_page();
  EXPECT_EQ(project().active_page(), pages[0]);
}

TEST_F(ProjectQueriesTest, UndoingTheOnlyPagesLeavesNoActivePage) {
  const auto pages = add_pages(2);
  ASSERT_TRUE(project().select_page(pages[1]).has_value());
  // Undo takes back the single edit that added both pages, so no page is left to choose.
  ASSERT_TRUE(rt_.block_on(project().undo()).has_value());
  project().reconcile_page();
  EXPECT_FALSE(project().active_page().has_value());
  EXPECT_TRUE(project().page_order().empty());
}

TEST_F(ProjectQueriesTest, EditionsAreMatchedExactly) {
  EXPECT_TRUE(project().editions().empty());
  set_editions({"pt-BR", "ja"});
  ASSERT_EQ(project().editions().size(), 2u);
  EXPECT_EQ(project().editions()[0].text(), "pt-BR");
  EXPECT_EQ(project().editions()[1].text(), "ja");

  // "pt-br" is a valid tag but not spelled like "pt-BR", so selecting it fails. Matching does not
  // ignore case.
  const auto lower = project().select_edition("pt-br");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().display(), "the project has no pt-br edition");
  // A failed selection leaves the shown edition as it was. Here that is "en", even though the
  // project lists only pt-BR and ja.
  EXPECT_EQ(project().edition().text(), "en");

  // An underscore is not allowed in a language tag, so this fails while parsing the tag, before
  // any lookup.
  const auto bad = project().select_edition("pt_BR");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("invalid language tag: pt_BR"), std::string::npos)
      << bad.error().display();

  ASSERT_TRUE(project().select_edition("pt-BR").has_value());
  EXPECT_EQ(project().edition().text(), "pt-BR");
}

TEST_F(ProjectQueriesTest, TypographyAndTranslationPreviewOfACommittedLine) {
  EntityId layer = EntityId::create();
  change([&](scene::Edit& edit) {
    const EntityId page =
        edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{}).value();
    const EntityId content = edit.add_text_content(page, scene::Position::Last{}).value();
    layer = edit.add_text_layer(page, *scene::LanguageTag::create("en"), scene::Position::Last{},
                                content, scene::TextLayout{})
                .value();
  });
  // A new layer has no typography, and asking for it is an error rather than a default.
  const auto none = project().typography_of(layer);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "this line has no lettering yet");

  project::Typography wanted;
  wanted.size = 24;
  wanted.line_height = 1.5f;
  auto set = rt_.block_on(project().set_typography({TypographyUpdate(layer, wanted)}));
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(project().typography_of(layer).value(), wanted);

  // The revision is recorded to show that the preview below commits nothing.
  const storage::Revision before = project().snapshot().revision();
  const auto preview = project().with_translation(layer, "hello");
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  // The preview holds the translation upper-cased: "hello" becomes "HELLO".
  EXPECT_EQ(preview->component<scene::Translation>(layer).value()->text.value, "HELLO");
  EXPECT_EQ(project().snapshot().revision(), before);
  EXPECT_FALSE(project().snapshot().component<scene::Translation>(layer).value().has_value());
}

// Line rules over a snapshot built up by previews, without commits.
class LineRulesTest : public ProjectQueriesTest {
 protected:
  // now_ starts as the committed snapshot. Every later change is a preview chained onto it, so the
  // project's own state is never touched.
  LineRulesTest() : now_(project().snapshot()) {
    apply([&](scene::Edit& edit) {
      page_ = edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{}).value();
    });
  }

  // Each call builds one edit on the current now_ and replaces now_ with the preview. The edit is
  // made by the user or, when detected is set, as a generation of the detection producer, which
  // the line rules treat differently.
  void apply(const std::function<void(scene::Edit&)>& body, bool detected = false) {
    const auto producer = scene::ProducerId::create("dev.tovana.pipeline.detection").value();
    scene::Edit edit =
        detected ? now_.edit_as(scene::Generation{producer, "tovana", std::nullopt}) : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }
  // Adds a text region 50 by 20 at (10, 10) on page_. The detected flag decides whether it counts
  // as detected or as drawn by hand.
  EntityId add_region(bool detected) {
    EntityId region = EntityId::create();
    apply(
        [&](scene::Edit& edit) {
          const scene::Geometry box = scene::Geometry::rectangle(10, 10, 50, 20);
          region = edit.add_analysis_region(page_, scene::Position::Last{}, box, std::nullopt,
                                            scene::RegionForm::Text)
                       .value();
        },
        detected);
    return region;
  }
  // A line (text layer of the "en" group) presenting a content with `source` as its text, read
  // from `region` when one is given. Returns the layer.
  EntityId add_line(std::optional<std::string> source, std::optional<EntityId> region,
                    bool detected = true) {
    EntityId layer = EntityId::create();
    apply(
        [&](scene::Edit& edit) {
          const EntityId content = edit.add_text_content(page_, scene::Position::Last{}).value();
          // With no source, the content gets no SourceText at all, which differs from a blank one.
          if (source) {
            scene::SourceText text;
            text.text.value = *source;
            ASSERT_TRUE(edit.set(content, text).has_value());
          }
          // The recognized-from relation from content to region is what ties a line to its region.
          if (region) {
            ASSERT_TRUE(
                edit.add_relation(scene::semantics::kRecognizedFrom.kind(), content, *region));
          }
          layer = edit.add_text_layer(page_, *scene::LanguageTag::create("en"),
                                      scene::Position::Last{}, content, scene::TextLayout{})
                      .value();
        },
        detected);
    return layer;
  }
  void mark_from_script() {
    apply([&](scene::Edit& edit) {
      ASSERT_TRUE(edit.set(page_, pipeline::script::FromScript{"ch1.txt", "2026-12-16"}));
    });
  }
  // An error from read_from_page fails the test and is counted as false.
  bool read(const EntityId& layer) {
    const auto result = Project::read_from_page(now_, layer);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result.value_or(false);
  }

  scene::Snapshot now_;
  // A placeholder id, replaced by the real page in the constructor.
  EntityId page_ = EntityId::create();
};

// With a detected region a line is read even when blank. With a hand-drawn region it is not read.
// With no region it is read only when its source has non-blank text.
TEST_F(LineRulesTest, LinesReadFromThePage) {
  const EntityId detected = add_region(true), drawn = add_region(false);
  const EntityId blank_detected = add_line("   ", detected);
  const EntityId worded_detected = add_line("Hi", detected);
  const EntityId worded_drawn = add_line("Hi", drawn);
  // An ideographic space, a space and a tab, so the line counts as blank.
  const EntityId blank_free = add_line("\u3000 \t", std::nullopt);
  const EntityId worded_free = add_line("Hi", std::nullopt);
  const EntityId sourceless_free = add_line(std::nullopt, std::nullopt);

  EXPECT_TRUE(read(blank_detected));
  EXPECT_TRUE(read(worded_detected));
  EXPECT_FALSE(read(worded_drawn));
  EXPECT_FALSE(read(blank_free));
  EXPECT_TRUE(read(worded_free));
  EXPECT_FALSE(read(sourceless_free));
  // Not a line at all.
  EXPECT_FALSE(read(page_));
  EXPECT_FALSE(read(detected));

  // On a page lettered from a script, a blank line from a detected region is the script's.
  mark_from_script();
  // After the script mark, only the blank detected line stops being read. The worded one still is.
  EXPECT_FALSE(read(blank_detected));
  EXPECT_TRUE(read(worded_detected));

  // refuse_read_lines succeeds when none of the lines is read and fails as soon as one is, here
  // worded_free.
  EXPECT_TRUE(Project::refuse_read_lines(now_, {worded_drawn, blank_free}).has_value());
  const auto refused = Project::refuse_read_lines(now_, {worded_drawn, worded_free});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "a line read from the page is not deleted: clear its translation or turn it off");
}

TEST_F(LineRulesTest, OrphanLinesAndLineEntities) {
  const EntityId region = add_region(true);
  const EntityId read_line = add_line("Hi", region);
  const EntityId free_line = add_line("Yo", std::nullopt);
  const EntityId read_content = Project::text_content(now_, read_line).value();
  const EntityId free_content = Project::text_content(now_, free_line).value();

  // Only the line with no region is an orphan, listed with its content: layer first, then content.
  EXPECT_EQ(Project::orphan_lines(now_, page_).value(),
            (std::vector<EntityId>{free_line, free_content}));
  // The entities of a region come in order: the region, the content recognized from it, then the
  // layer.
  EXPECT_EQ(Project::line_entities(now_, region).value(),
            (std::vector<EntityId>{region, read_content, read_line}));
  EXPECT_FALSE(Project::text_content(now_, page_).has_value());
}

TEST_F(LineRulesTest, UniqueRootsKeepTheTopmostChosenEntities) {
  EntityId parent = EntityId::create(), child = parent, other = parent;
  apply([&](scene::Edit& edit) {
    parent = edit.add_entity(page_, scene::Position::Last{}).value();
    child = edit.add_entity(parent, scene::Position::Last{}).value();
    other = edit.add_entity(page_, scene::Position::Last{}).value();
  });
  // Duplicates and descendants of other chosen entities are dropped: child sits under parent, so
  // only parent remains.
  EXPECT_EQ(Project::unique_roots(now_, {child, parent, child}).value(),
            (std::vector<EntityId>{parent}));
  // The result follows the tree order, not the input order. child, under parent, which was added
  // first, comes before other.
  EXPECT_EQ(Project::unique_roots(now_, {other, child}).value(),
            (std::vector<EntityId>{child, other}));
  // An unknown id fails the whole call.
  EXPECT_FALSE(Project::unique_roots(now_, {EntityId::create()}).has_value());
}

TEST_F(LineRulesTest, TranslationPatchLettersTheEditionAndHandsTheLineToTheUser) {
  const EntityId layer = add_line("Hi", add_region(true));
  const EntityId content = Project::text_content(now_, layer).value();
  const auto en = *scene::LanguageTag::create("en");
  // True only when the entity has an EntityOrigin and that origin is the user.
  auto owner_is_user = [&](const EntityId& id) {
    const auto origin = now_.component<scene::EntityOrigin>(id).value();
    return origin && origin->origin.is_user();
  };
  // The line was made by the detection producer, so at first it does not belong to the user.
  ASSERT_FALSE(owner_is_user(layer));

  // The patch is built against now_ and does nothing until it is previewed.
  const scene::Patch set = Project::translation_patch(now_, layer, "hello", en).value();
  now_ = now_.preview(&set).value();
  const auto stored = now_.component<scene::Translation>(layer).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->text.value, "HELLO");
  EXPECT_TRUE(stored->text.origin.is_user());
  // Setting a translation hands both the layer and its content to the user.
  EXPECT_TRUE(owner_is_user(layer));
  EXPECT_TRUE(owner_is_user(content));

  // A translation of nullopt removes the Translation component.
  const scene::Patch cleared = Project::translation_patch(now_, layer, std::nullopt, en).value();
  now_ = now_.preview(&cleared).value();
  EXPECT_FALSE(now_.component<scene::Translation>(layer).value().has_value());
}

void expect_points(const scene::Geometry& g, const std::vector<scene::Point>& want) {
  // The tolerance of 1e-9 allows for rounding when corners are rotated.
  ASSERT_EQ(g.points.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(g.points[i].x, want[i].x, 1e-9) << "point " << i;
    EXPECT_NEAR(g.points[i].y, want[i].y, 1e-9) << "point " << i;
  }
}

TEST(GeometryFromFrame, UnturnedFrameIsItsRectangle) {
  // The arguments are x, y, width, height and angle. Corners run clockwise from the top-left: (10,
  // 20), (40, 20), (40, 60), (10, 60).
  const auto g = Project::geometry_from_frame(10, 20, 30, 40, 0);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_TRUE(g->origin.is_user());
  expect_points(*g, {{10, 20}, {40, 20}, {40, 60}, {10, 60}});
}

TEST(GeometryFromFrame, QuarterTurnIsClockwiseAboutTheCentre) {
  // Centre (25, 40); on a y-down canvas the top-left corner swings to the top right.
  const auto g = Project::geometry_from_frame(10, 20, 30, 40, 90);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // Each corner's offset from the centre (dx, dy) becomes (-dy, dx). For example, the top-left
  // (-15, -20) becomes (20, -15), which is (45, 25).
  expect_points(*g, {{45, 25}, {45, 55}, {5, 55}, {5, 25}});
}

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
    // Every case gets the same message, whichever value was wrong.
    EXPECT_EQ(g.error().display(), "frame must contain finite coordinates and positive dimensions");
  }
}

}  // namespace
}  // namespace tovana::app
