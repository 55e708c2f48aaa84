// The view records built from the open project and its snapshots: the project record, the page
// list's summaries, and one page with its layers and regions.

#include "app/project/project.hpp"
#include "app/tests/project_edits.hpp"

#include "pipeline/context/context.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/detection/webtoon.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/typed_edit.hpp"
#include "scene/views.hpp"
#include "storage/tests/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

using scene::EntityId;
using Json = nlohmann::ordered_json;

// Unwraps without checking; every tag used in these tests is expected to be valid.
scene::LanguageTag tag(const char* text) {
  return *scene::LanguageTag::create(text);
}
// A Generation stamp for a producer id with an optional detail; the third field is left empty.
scene::Generation stamp(const char* producer, std::optional<std::string> detail) {
  return scene::Generation{*scene::ProducerId::create(producer), std::move(detail), std::nullopt};
}

// State is built in two ways. change() commits real user edits to the project. apply() only
// previews edits onto now_, a snapshot that is never written. The views are then read from now_
// through static and free functions.
class ProjectViewsTest : public ::testing::Test {
 protected:
  Project open() {
    auto session = rt_.block_on(scene::Session::create(dir_ / "project"));
    if (!session) ADD_FAILURE() << session.error().message();
    return Project(std::move(session).value(), "Vol 1");
  }

  Project& project() { return *project_; }

  // Commits one user edit, recorded as an undo step.
  void change(const std::function<void(scene::Edit&)>& body) {
    testing::commit_user_edit(rt_, project(), body);
  }

  // Builds up `now_` by previews, without commits; `producer` stamps a pipeline edit.
  void apply(const std::function<void(scene::Edit&)>& body,
             std::optional<scene::Generation> producer = std::nullopt) {
    // A stamped edit records its changes as the producer's. That decides whether a region counts
    // as detected and whether a source text counts as edited.
    scene::Edit edit = producer ? now_.edit_as(*producer) : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    // preview applies the patch to now_ and returns a new snapshot. Replacing now_ makes each
    // apply build on the previous ones.
    auto next = now_.preview(&*patch);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    now_ = *std::move(next);
  }
  static std::optional<scene::Generation> detection() {
    return stamp("dev.tovana.pipeline.detection", "tovana");
  }

  EntityId add_page(const char* label = "1") {
    // A placeholder id, overwritten inside the lambda because apply's body returns nothing.
    EntityId page = EntityId::create();
    apply([&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{label, 800, 1200}, scene::Position::Last{}).value();
    });
    return page;
  }
  // The bytes' blob id, stored under `role` of the entity.
  std::string put_asset(const EntityId& entity, const char* role, std::uint8_t fill) {
    // 16 bytes of one fill value, stored as a PNG asset. The blob id is computed from the same
    // bytes, so tests can compare it with the id a view reports.
    const std::vector<std::uint8_t> bytes(16, fill);
    apply([&](scene::Edit& edit) {
      ASSERT_TRUE(edit.set_asset(entity, *scene::AssetRole::create(role),
                                 scene::AssetInput::create(bytes, "image/png", {})));
    });
    return storage::BlobId::for_bytes(bytes).to_string();
  }
  EntityId add_region(const EntityId& page, bool detected, std::optional<std::string> label = {}) {
    EntityId region = EntityId::create();
    // A detected region is stamped by the detection producer; otherwise the region is the user's.
    // The rectangle is x, y, width, height: ATextLayerShowsItsLineInFull reads it back as corners
    // (10,20) and (40,60).
    apply(
        [&](scene::Edit& edit) {
          region = edit.add_analysis_region(page, scene::Position::Last{},
                                            scene::Geometry::rectangle(10, 20, 30, 40), label,
                                            scene::RegionForm::Text)
                       .value();
        },
        detected ? detection() : std::nullopt);
    return region;
  }
  // A line of `edition`: a content under the page (with `source` as its text, read from
  // `region`), presented by a text layer of the edition's group. Returns the layer.
  EntityId add_line(const EntityId& page, const char* edition, std::optional<std::string> source,
                    std::optional<EntityId> region = {}, std::optional<std::string> role = {}) {
    EntityId layer = EntityId::create();
    apply(
        [&](scene::Edit& edit) {
          const EntityId content = edit.add_text_content(page, scene::Position::Last{}).value();
          if (source) {
            scene::SourceText text;
            text.text.value = *source;
            ASSERT_TRUE(edit.set(content, text));
          }
          if (role) {
            ASSERT_TRUE(edit.set(content, scene::TextRole{scene::Origin::user(), *role}));
          }
          if (region) {
            // The recognized-from relation runs from the content to the region. The page view
            // reports it as the line's source_region.
            ASSERT_TRUE(
                edit.add_relation(scene::semantics::kRecognizedFrom.kind(), content, *region));
          }
          // The layer is placed under its edition's group; later tests find the group as the
          // layer's parent.
          layer = edit.add_text_layer(page, tag(edition), scene::Position::Last{}, content,
                                      scene::TextLayout{})
                      .value();
        },
        detection());
    return layer;
  }
  // An unstamped edit, so the Translation is written as the user's.
  void translate(const EntityId& layer, const char* text) {
    apply([&](scene::Edit& edit) {
      scene::Translation translation;
      translation.text.value = text;
      ASSERT_TRUE(edit.set(layer, translation));
    });
  }
  template <class T>
  void mark(const EntityId& entity, const T& value) {
    apply([&](scene::Edit& edit) { ASSERT_TRUE(edit.set(entity, value)); });
  }

  PageSummary summary(const EntityId& page, const char* edition = "en") {
    // Asks for one page and takes the only entry; at() fails loudly if the list comes back empty.
    auto all = page_summaries(now_, edition, {page});
    EXPECT_TRUE(all.has_value()) << all.error().display();
    return std::move(all).value().at(0);
  }
  project::Page page_view(const EntityId& page, const char* edition = "en") {
    auto view = Project::page(now_, page, edition);
    EXPECT_TRUE(view.has_value()) << view.error().display();
    return std::move(view).value();
  }

  storage::testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
  // project_ is declared before now_, so the project is open when now_ copies its first snapshot.
  std::optional<Project> project_{open()};
  scene::Snapshot now_ = project_->snapshot();
};

// ---- The project record ----

TEST_F(ProjectViewsTest, InfoOfAFreshProjectGivesEveryDefault) {
  // The JSON keeps field order. A fresh project shows no active page, no undo or redo, target
  // "en", no editions, source "ja", a null model, empty notes, translation in order and no
  // webtoon.
  const std::string revision = std::to_string(project().snapshot().revision().value());
  EXPECT_EQ(Json(project().info()).dump(),
            R"({"name":"Vol 1","revision":)" + revision +
                R"(,"active_page":null,"can_undo":false,"can_redo":false,)"
                R"("target_language":"en","editions":[],"source_language":"ja","model":null,)"
                R"("notes":"","translate_in_order":true,"webtoon":null})");
}

TEST_F(ProjectViewsTest, InfoReadsTheSettingsAndTheStacks) {
  scene::Project languages;
  languages.source_language = tag("ko");
  languages.editions = {tag("fr"), tag("en")};
  EntityId first = EntityId::create();
  change([&](scene::Edit& edit) {
    // All settings and the page go in one recorded commit, so can_undo is true and one undo
    // reverts them together.
    ASSERT_TRUE(edit.set_project(languages));
    ASSERT_TRUE(edit.set_project(pipeline::tier::ProjectModel{" m1 "}));
    ASSERT_TRUE(edit.set_project(pipeline::context::TranslatorNotes{"Short lines"}));
    ASSERT_TRUE(edit.set_project(pipeline::tier::TranslationOrder{false}));
    first = edit.add_page(scene::Page{"1", 800, 1200}, scene::Position::Last{}).value();
  });
  // The active page and the shown edition are chosen separately from the commit.
  ASSERT_TRUE(project().select_page(first).has_value());
  ASSERT_TRUE(project().select_edition("en").has_value());

  const ProjectInfo info = project().info();
  EXPECT_EQ(info.revision, project().snapshot().revision());
  EXPECT_EQ(info.active_page, first);
  EXPECT_TRUE(info.can_undo);
  EXPECT_FALSE(info.can_redo);
  EXPECT_EQ(info.target_language.text(), "en");
  ASSERT_EQ(info.editions.size(), 2u);
  EXPECT_EQ(info.editions[0].text(), "fr");
  EXPECT_EQ(info.editions[1].text(), "en");
  EXPECT_EQ(info.source_language.text(), "ko");
  // The model is returned with its padding, like the store holds it.
  EXPECT_EQ(info.model, " m1 ");
  EXPECT_EQ(info.notes, "Short lines");
  EXPECT_FALSE(info.translate_in_order);
  EXPECT_FALSE(info.webtoon.has_value());

  // A blank model is no model; an unsupported source language reads as "ja".
  languages.source_language = tag("vi");
  change([&](scene::Edit& edit) {
    ASSERT_TRUE(edit.set_project(languages));
    ASSERT_TRUE(edit.set_project(pipeline::tier::ProjectModel{"  "}));
  });
  EXPECT_EQ(project().info().source_language.text(), "ja");
  EXPECT_FALSE(project().info().model.has_value());

  // Undoing the second change brings back "ko" and makes a redo available.
  ASSERT_TRUE(rt_.block_on(project().undo()).has_value());
  EXPECT_TRUE(project().info().can_redo);
  EXPECT_EQ(project().info().source_language.text(), "ko");
}

TEST_F(ProjectViewsTest, InfoChecksTheWebtoonSlicesInWholePixels) {
  // Two pages cut from three slices; the fractions of the page sizes are dropped.
  change([&](scene::Edit& edit) {
    // Three slices are stored with the webtoon width. slices counts the entries.
    ASSERT_TRUE(edit.set_project(pipeline::webtoon::Webtoon{
        800, {{"a.png", 1000}, {"b.png", 900}, {"c.png", 500}}, {1200, 1200}}));
    // The first page is 800.9 by 1200.5, which counts as 800 by 1200 once fractions are dropped,
    // so it matches the second page.
    ASSERT_TRUE(edit.add_page(scene::Page{"1", 800.9, 1200.5}, scene::Position::Last{}));
    ASSERT_TRUE(edit.add_page(scene::Page{"2", 800, 1200}, scene::Position::Last{}));
  });
  Json webtoon = Json(project().info())["webtoon"];
  EXPECT_EQ(webtoon.dump(), R"({"slices_fit":true,"slices":3})");

  // A page cropped since no longer fits the slices.
  const EntityId last = project().snapshot().state().page_order().back();
  // Cropping the last page to 1000 high breaks the match; slices_fit then turns false, while
  // slices stays 3.
  change([&](scene::Edit& edit) { ASSERT_TRUE(edit.set_page(last, scene::Page{"2", 800, 1000})); });
  webtoon = Json(project().info())["webtoon"];
  EXPECT_EQ(webtoon.dump(), R"({"slices_fit":false,"slices":3})");
}

// ---- Page summaries ----

TEST_F(ProjectViewsTest, SummaryOfAWorkedPageInItsJsonForm) {
  const EntityId page = add_page("7");
  const std::string source = put_asset(page, "source", 1);
  put_asset(page, "text-mask", 2);
  put_asset(page, "text-free", 3);
  const EntityId region = add_region(page, true);
  // A region marked ToRetouch; to_retouch in the summary counts such regions, here 1.
  mark(region, pipeline::to_retouch::ToRetouch{scene::Origin::user(), 1, 2, 3, 4});
  const EntityId line = add_line(page, "en", "Hi", region);
  translate(line, "HELLO");
  // The allowance fields appear as over_price and over_what in the summary.
  mark(page, pipeline::over::OverAllowance{2.5, "translation"});
  mark(page, pipeline::script::FromScript{"ch1.txt", "2026-12-16"});
  mark(page, pipeline::script::CheckOrder{5, 4});
  mark(page, pipeline::script::NotPlaced{{{"BOOM", true}, {"Hey", false}}});

  // One text layer and the source image; the group, the content and the region are no layers.
  EXPECT_EQ(Json(summary(page)).dump(),
            R"({"id":")" + page.to_string() +
                R"(","label":"7","size":{"width":800.0,"height":1200.0},"source_asset":")" +
                source +
                R"(","layer_count":2,"translated":true,"detected":true,"texts":1,)"
                R"("retouched":true,"lines_deleted":false,"blocked":false,)"
                R"("blocked_refunded":true,"over_price":2.5,"over_what":"translation",)"
                R"("to_retouch":1,"script":{"file":"ch1.txt","day":"2026-12-16"},)"
                R"("check_order":{"lines":5,"boxes":4},)"
                R"("not_placed":[{"text":"BOOM","sfx":true},{"text":"Hey","sfx":false}]})");
}

TEST_F(ProjectViewsTest, SummariesFollowTheGivenOrderAndFailAsAWhole) {
  const EntityId a = add_page("a"), b = add_page("b");
  // Summaries come back in the order asked for, not in page order.
  const auto both = page_summaries(now_, "en", {b, a});
  ASSERT_TRUE(both.has_value()) << both.error().display();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].label, "b");
  EXPECT_EQ((*both)[1].label, "a");
  EXPECT_EQ((*both)[0].layer_count, 0u);
  EXPECT_FALSE((*both)[0].source_asset.has_value());

  // One unknown id fails the whole call rather than leaving a gap.
  EXPECT_FALSE(page_summaries(now_, "en", {a, EntityId::create()}).has_value());
  // A region is an entity but not a page.
  EXPECT_FALSE(page_summaries(now_, "en", {add_region(a, true)}).has_value());
}

TEST_F(ProjectViewsTest, LinesAreCountedOncePerContent) {
  const EntityId page = add_page();
  // Read from the page but not lettered in any edition.
  add_line(page, "fr", "Bonjour");
  // Lettered in the edition without a source text: still a line.
  add_line(page, "en", std::nullopt);
  // A blank source text only counts through the edition's layer.
  add_line(page, "fr", " \u3000\n");
  // Read and lettered: one line, not two.
  add_line(page, "en", "Hi");
  // Three lines: "Bonjour" through its non-blank source, the en layer without a source, and "Hi"
  // once. The blank French source counts only through a fr layer, which this en summary does not
  // see.
  EXPECT_EQ(summary(page).texts, 3u);
  // layer_count counts the text layers of every edition, four here.
  EXPECT_EQ(summary(page).layer_count, 4u);
  EXPECT_FALSE(summary(page).translated);
}

TEST_F(ProjectViewsTest, TwoEditionsCountEveryLayerButFollowTheEditionForLines) {
  const EntityId page = add_page();
  add_line(page, "en", std::nullopt);
  add_line(page, "en", std::nullopt);
  const EntityId french = add_line(page, "fr", std::nullopt);
  translate(french, "SALUT");

  const PageSummary en = summary(page, "en");
  // layer_count spans both editions, while texts and translated follow the edition asked for: en
  // has 2 untranslated lines, fr has 1 translated line.
  EXPECT_EQ(en.layer_count, 3u);
  EXPECT_EQ(en.texts, 2u);
  EXPECT_FALSE(en.translated);
  const PageSummary fr = summary(page, "fr");
  EXPECT_EQ(fr.layer_count, 3u);
  EXPECT_EQ(fr.texts, 1u);
  EXPECT_TRUE(fr.translated);
  // An edition without a group: no lines, nothing translated.
  const PageSummary de = summary(page, "de");
  EXPECT_EQ(de.texts, 0u);
  EXPECT_FALSE(de.translated);
}

TEST_F(ProjectViewsTest, SoundEffectsNeedNoTranslationAndAreNotBlocked) {
  const EntityId page = add_page();
  // The sound-effect role counts as translated without any Translation.
  add_line(page, "en", "BOOM", std::nullopt, "dev.tovana.text.sfx");
  add_line(page, "en", "KRAK", std::nullopt, "dev.tovana.text.sfx");
  // A blocked mark on a page with only sound effects does not show, since nothing on it needs
  // translating.
  mark(page, pipeline::blocked::ContentBlocked{"violence", false});
  PageSummary s = summary(page);
  EXPECT_TRUE(s.translated);
  EXPECT_FALSE(s.blocked);
  EXPECT_FALSE(s.blocked_refunded);

  // One line of another role: now it needs a translation, and the refusal shows.
  add_line(page, "en", "Hi", std::nullopt, "dev.tovana.text.dialogue");
  // The dialogue line needs a translation, so the page is untranslated and the blocked mark now
  // shows.
  s = summary(page);
  EXPECT_FALSE(s.translated);
  EXPECT_TRUE(s.blocked);
  // A sound effect of another namespace is not ours.
  const EntityId other = add_page();
  add_line(other, "en", "BAM", std::nullopt, "org.example.sfx");
  // The same "sfx" ending under another prefix is an ordinary line and needs a translation.
  EXPECT_FALSE(summary(other).translated);
}

TEST_F(ProjectViewsTest, ARefusedPageTranslatedLaterIsNotBlocked) {
  const EntityId page = add_page();
  const EntityId line = add_line(page, "en", "Hi");
  mark(page, pipeline::blocked::ContentBlocked{"violence", false});
  EXPECT_TRUE(summary(page).blocked);
  // Once every line is translated, the blocked mark no longer shows.
  translate(line, "HELLO");
  const PageSummary s = summary(page);
  EXPECT_FALSE(s.blocked);
  EXPECT_FALSE(s.blocked_refunded);
}

TEST_F(ProjectViewsTest, LinesDeletedNeedsAMaskNoLinesAndNoSegmentationMark) {
  const EntityId page = add_page();
  EXPECT_FALSE(summary(page).lines_deleted);  // never read
  put_asset(page, "text-mask", 2);
  // The text mask alone marks the page as detected.
  EXPECT_TRUE(summary(page).detected);
  // lines_deleted is true only with a text mask, no lines, and no Segmented mark.
  EXPECT_TRUE(summary(page).lines_deleted);

  mark(page, pipeline::segmented::Segmented{scene::Origin::user(), "", ""});
  EXPECT_FALSE(summary(page).lines_deleted);  // the reading found none

  const EntityId unmarked = add_page();
  put_asset(unmarked, "text-mask", 2);
  add_line(unmarked, "en", std::nullopt);
  EXPECT_FALSE(summary(unmarked).lines_deleted);  // a line is left
}

TEST_F(ProjectViewsTest, ALayerWithoutContentIsPassedOverBySummariesButFailsThePageView) {
  const EntityId page = add_page();
  const EntityId lost = add_line(page, "en", std::nullopt);
  add_line(page, "en", std::nullopt);
  translate(lost, "HELLO");
  // Removes every presents relation from the lost layer, so it no longer shows any line.
  apply([&](scene::Edit& edit) {
    for (const scene::RelationRef presents :
         now_.relations_from_as(scene::semantics::kPresents, lost))
      ASSERT_TRUE(edit.remove_relation(presents.id()));
  });
  const PageSummary s = summary(page);
  // The layer still counts, but its line and its translation do not. The other layer's line is the
  // one text.
  EXPECT_EQ(s.layer_count, 2u);
  EXPECT_EQ(s.texts, 1u);
  // Its translation no longer counts: it presents no line.
  EXPECT_FALSE(s.translated);

  const auto view = Project::page(now_, page, "en");
  ASSERT_FALSE(view.has_value());
  // The page view fails where the summaries skip, naming the layer's missing content.
  EXPECT_NE(view.error().display().find("has no content"), std::string::npos)
      << view.error().display();
}

TEST_F(ProjectViewsTest, ALayerWhoseLineCannotBeReadFailsTheSummaries) {
  const EntityId page = add_page();
  const EntityId layer = add_line(page, "en", std::nullopt);
  add_line(page, "en", std::nullopt);
  // The line the layer presents is damaged in store: its marker no longer decodes. Unlike a layer
  // that presents nothing, that is a failed read.
  const EntityId line = now_.text_layer(layer).value().content().value().id();
  // The copied state is changed directly, bypassing Edit's checks. It is then wrapped in a new
  // snapshot with the same persisted data, so the content's component can no longer be read.
  scene::State damaged = now_.state();
  ASSERT_TRUE(damaged.set_entity_component(
      line, scene::ComponentKey::create(scene::TextContent::kKey).value(),
      scene::ComponentRecord::create(1, {9}).value()));
  auto snapshot =
      scene::Snapshot::create(std::make_shared<const scene::State>(damaged), now_.persisted());
  ASSERT_TRUE(snapshot) << snapshot.error().message();

  const auto all = page_summaries(*snapshot, "en", {page});
  // A component that cannot be read fails the whole summary call; it is not skipped like a layer
  // that presents nothing.
  EXPECT_FALSE(all.has_value());
}

// ---- Page views ----

TEST_F(ProjectViewsTest, APageWithOnlyItsImageShowsTheArtworkLayer) {
  const EntityId page = add_page("12");
  const std::string source = put_asset(page, "source", 1);
  // The artwork layer takes the page's id, has no parent, spans the page's corners from (0,0) to
  // (800,1200), shows the default visibility, and carries the source blob id.
  EXPECT_EQ(Json(page_view(page)).dump(),
            fmt::format(R"({{"id":"{0}","label":"12","size":{{"width":800.0,"height":1200.0}},)"
                        R"("layers":[{{"type":"artwork","id":"{0}","parent":null,)"
                        R"("geometry":{{"points":[{{"x":0.0,"y":0.0}},{{"x":800.0,"y":0.0}},)"
                        R"({{"x":800.0,"y":1200.0}},{{"x":0.0,"y":1200.0}}]}},)"
                        R"("visibility":{{"visible":true,"opacity":1.0}},"image":"{1}"}}],)"
                        R"("regions":[]}})",
                        page.to_string(), source));
  // Without an image there is no artwork layer.
  EXPECT_TRUE(page_view(add_page()).layers.empty());
  // An unknown page id fails the view.
  EXPECT_FALSE(Project::page(now_, EntityId::create(), "en").has_value());
}

TEST_F(ProjectViewsTest, TheLayerTreeShowsOneEditionInPreOrder) {
  const EntityId page = add_page();
  const EntityId english = add_line(page, "en", "Hi");
  const EntityId french = add_line(page, "fr", "Salut");
  // Placeholder ids, all overwritten inside the edit below.
  EntityId paint = EntityId::create(), brush = paint, picture = paint, outline = paint;
  apply([&](scene::Edit& edit) {
    paint = edit.add_entity(page, scene::Position::Last{}).value();
    ASSERT_TRUE(edit.set(paint, scene::Group{scene::Origin::user(), "Paint"}));
    brush = edit.add_entity(paint, scene::Position::Last{}).value();
    ASSERT_TRUE(edit.set(
        brush, scene::RasterLayer{scene::Origin::user(), "Brush", scene::RasterLayerKind::Paint}));
    // A picture: geometry and image, no layer component.
    picture = edit.add_entity(page, scene::Position::Last{}).value();
    ASSERT_TRUE(edit.set(picture, scene::Geometry::rectangle(1, 2, 3, 4)));
    // A geometry without an image is no layer, nor is anything below it.
    outline = edit.add_entity(page, scene::Position::Last{}).value();
    ASSERT_TRUE(edit.set(outline, scene::Geometry::rectangle(1, 2, 3, 4)));
    const EntityId hidden = edit.add_entity(outline, scene::Position::Last{}).value();
    ASSERT_TRUE(edit.set(
        hidden, scene::RasterLayer{scene::Origin::user(), "Lost", scene::RasterLayerKind::Paint}));
  });
  // The asset is added after the tree, so only picture has an image; outline never gets one.
  const std::string image = put_asset(picture, "source", 9);
  // Text layers sit under their edition's group, which is their parent.
  const EntityId en_group = *now_.parent(english).value();
  const EntityId fr_group = *now_.parent(french).value();

  // Every layer variant has an id, read here through std::visit.
  auto ids = [](const project::Page& view) {
    std::vector<EntityId> out;
    for (const project::Layer& layer : view.layers)
      out.push_back(std::visit([](const auto& l) { return l.id; }, layer));
    return out;
  };
  const project::Page en = page_view(page, "en");
  // Pre-order, with a parent before its children. Only the requested edition's group appears,
  // followed by the user's Paint group, its Brush and the picture. outline and its child are left
  // out.
  EXPECT_EQ(ids(en), (std::vector<EntityId>{en_group, english, paint, brush, picture}));
  const project::Page fr = page_view(page, "fr");
  EXPECT_EQ(ids(fr), (std::vector<EntityId>{fr_group, french, paint, brush, picture}));

  const Json layers = Json(en)["layers"];
  // The edition group is named after its language and has the role "text"; the user's Paint group
  // below has a null role.
  EXPECT_EQ(layers[0].dump(),
            fmt::format(R"({{"type":"group","id":"{}","parent":"{}",)"
                        R"("visibility":{{"visible":true,"opacity":1.0}},"name":"Text · en",)"
                        R"("role":"text"}})",
                        en_group.to_string(), page.to_string()));
  EXPECT_EQ(layers[2]["role"], nullptr);
  EXPECT_EQ(layers[3].dump(),
            fmt::format(R"({{"type":"raster","id":"{}","parent":"{}",)"
                        R"("visibility":{{"visible":true,"opacity":1.0}},"image":null,)"
                        R"("name":"Brush","kind":"paint"}})",
                        brush.to_string(), paint.to_string()));
  EXPECT_EQ(layers[4]["type"], "image");
  EXPECT_EQ(layers[4]["image"], image);
  EXPECT_EQ(layers[4]["geometry"]["points"].size(), 4u);

  // Asked directly, an entity that is no layer says what it lacks.
  const auto no_image = Project::layer_view(now_, outline);
  ASSERT_FALSE(no_image.has_value());
  EXPECT_EQ(no_image.error().display(), "image layer has no source asset");
  const auto no_geometry = Project::layer_view(now_, page);
  ASSERT_FALSE(no_geometry.has_value());
  EXPECT_EQ(no_geometry.error().display(), "image layer has no geometry");
}

TEST_F(ProjectViewsTest, ATextLayerShowsItsLineInFull) {
  const EntityId page = add_page();
  // The region is the user's (not detected) and carries a label.
  const EntityId drawn = add_region(page, false, "speech");
  mark(drawn, pipeline::to_retouch::ToRetouch{scene::Origin::user(), 1, 2, 3, 4});
  // The region is the line's source region, and the role is the sound-effect one.
  const EntityId layer = add_line(page, "en", "Hi", drawn, "dev.tovana.text.sfx");
  // Follows the text layer to its content's id.
  const EntityId content = Project::text_content(now_, layer).value();
  apply(
      [&](scene::Edit& edit) {
        scene::Translation translation;
        translation.text.value = "HELLO";
        translation.language = tag("en");
        ASSERT_TRUE(edit.set(layer, translation));
      },
      stamp("dev.tovana.pipeline.translation", "m1"));
  apply([&](scene::Edit& edit) {
    // The fits-to relation from layer to region shows as automatic_region.
    ASSERT_TRUE(edit.add_relation(scene::semantics::kFitsTo.kind(), layer, drawn));
    ASSERT_TRUE(edit.set(
        layer, scene::TextLayout{scene::Origin::user(), scene::TextLayoutKind::Paragraph, 90.0f}));
    ASSERT_TRUE(edit.set(layer, scene::Geometry::rectangle(0, 0, 10, 5)));
    ASSERT_TRUE(edit.set(layer, scene::Visibility{scene::Origin::user(), false, 0.5f}));
    scene::Typography typography;
    typography.size = 24;
    // A typography extension entry does not appear in the JSON below.
    typography.extensions["org.example.kerning"] = "tight";
    ASSERT_TRUE(edit.set(layer, typography));
  });

  const project::Page view = page_view(page);
  // The layers are the en group and the text layer.
  ASSERT_EQ(view.layers.size(), 2u);
  const Json j = Json(view.layers[1]);
  // The layout angle shows as angle_degrees. The sound-effect role shows as "sfx" with its prefix
  // dropped. manual and to_retouch are both true because the source region is the user's and
  // marked ToRetouch.
  EXPECT_EQ(j.dump(),
            fmt::format(
                R"({{"type":"text","id":"{0}","parent":"{1}",)"
                R"("geometry":{{"points":[{{"x":0.0,"y":0.0}},{{"x":10.0,"y":0.0}},)"
                R"({{"x":10.0,"y":5.0}},{{"x":0.0,"y":5.0}}]}},"angle_degrees":90.0,)"
                R"("visibility":{{"visible":false,"opacity":0.5}},)"
                R"("content":{{"id":"{2}","source":{{"text":"Hi","language":null,"edited":false}},)"
                R"("translation":{{"text":"HELLO","language":"en","model":"m1"}},"role":"sfx",)"
                R"("source_region":"{3}"}},)"
                R"("typography":{{"preferred_font":null,"font_weight":null,"font_style":null,)"
                R"("size":24.0,"auto_fit":false,"color":null,"stroke_color":null,)"
                R"("stroke_width":null,"alignment":null,"writing_mode":null,"line_height":null,)"
                R"("letter_spacing":null}},"layout":"paragraph","automatic_region":"{3}",)"
                R"("manual":true,"to_retouch":true}})",
                layer.to_string(), (*now_.parent(layer).value()).to_string(), content.to_string(),
                drawn.to_string()));

  // The region shows in the page's regions with its kind whole.
  ASSERT_EQ(view.regions.size(), 1u);
  // The kind Text shows as its full identifier, and the rectangle (10,20,30,40) shows as corners
  // (10,20) to (40,60).
  EXPECT_EQ(Json(view.regions[0]).dump(),
            fmt::format(R"({{"id":"{}","parent":"{}","geometry":{{"points":[{{"x":10.0,"y":20.0}},)"
                        R"({{"x":40.0,"y":20.0}},{{"x":40.0,"y":60.0}},{{"x":10.0,"y":60.0}}]}},)"
                        R"("kind":"dev.tovana.region.text","label":"speech"}})",
                        drawn.to_string(), page.to_string()));
}

TEST_F(ProjectViewsTest, WithoutASourceRegionALineIsNeitherManualNorToRetouch) {
  const EntityId page = add_page();
  const EntityId drawn = add_region(page, false);
  mark(drawn, pipeline::to_retouch::ToRetouch{scene::Origin::user(), 1, 2, 3, 4});
  // Placed into the hand-drawn region, but not read from it.
  const EntityId layer = add_line(page, "en", "Hi", std::nullopt, "org.example.caption");
  apply([&](scene::Edit& edit) {
    ASSERT_TRUE(edit.add_relation(scene::semantics::kFitsTo.kind(), layer, drawn));
  });
  // layer_view builds a single layer's record; the text variant is taken out with std::get.
  const auto view = Project::layer_view(now_, layer);
  ASSERT_TRUE(view.has_value()) << view.error().display();
  const auto& text = std::get<project::TextLayer>(*view);
  // Fitting into a marked user region is not enough; manual and to_retouch come only through the
  // source region.
  EXPECT_FALSE(text.manual);
  EXPECT_FALSE(text.to_retouch);
  EXPECT_EQ(text.automatic_region, drawn);
  // A role under a foreign prefix keeps its full text.
  EXPECT_EQ(text.content.role, "org.example.caption");
  EXPECT_FALSE(text.content.source_region.has_value());
  ASSERT_TRUE(text.content.source.has_value());
  // add_line stamps its edit with the detection producer, so the source counts as not edited.
  EXPECT_FALSE(text.content.source->edited);  // stamped by the pipeline
}

TEST_F(ProjectViewsTest, ARegionWithoutGeometryIsRefused) {
  const EntityId page = add_page();
  // A bubble region built directly and never stored, with no geometry.
  const scene::Region region{scene::Origin::user(),
                             scene::RegionKind::builtin(scene::RegionKind::kBubble), std::nullopt};
  // analysis_region refuses it with a message before building anything.
  const auto refused = Project::analysis_region(now_, page, region);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "analysis region has no geometry");
}

}  // namespace
}  // namespace tovana::app
