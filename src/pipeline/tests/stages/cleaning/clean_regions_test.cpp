// What the cleaning of a page gathers about its regions, and its text-free image.

#include "pipeline/stages/lettering/clean_regions.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/client.hpp"
#include "cloud/token.hpp"
#include "runtime/runtime.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::service::clean {
namespace {

using scene::EntityId;

// The tag is unwrapped with value(), so these helpers rely on every literal passed in being a
// valid language tag.
scene::LanguageTag tag(std::string_view text) {
  return scene::LanguageTag::create(text).value();
}

// Caps each of the runtime's pools at two threads. The tests only block on one task at a time
// through rt_.
runtime::RuntimeOptions small_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 2;
  o.max_blocking_threads = 2;
  return o;
}

// Each helper applies its edit through change(), which moves now_ forward to the previewed
// snapshot. So every helper sees the entities added before it, and input() captures the scene as
// it stands at the moment it is called.
class CleanRegions : public testing::SceneFixture {
 protected:
  // One more change of the scene, by the user or, with `detected`, by the detection stage.
  void change(const std::function<void(scene::Edit&)>& body, bool detected = false) {
    // With detected, the edit runs as the detection generation, so what it writes is attributed to
    // that stage rather than to the user. This is what makes a region count as not manual.
    scene::Edit edit =
        detected ? now_.edit_as(generation(kDetectionProducer, "tovana").value()) : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    // ASSERT in a void helper returns only from the helper. On a failed finish, now_ keeps its
    // previous snapshot and the caller goes on.
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    // Later helpers and input() build on this snapshot, so the order of the helper calls is the
    // order of the edits.
    now_ = now_.preview(&*patch).value();
  }

  EntityId add_page(std::uint32_t width = 40, std::uint32_t height = 30) {
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      // The page's size is passed as doubles and the page is appended last. The callers' default
      // of 40 by 30 matches the 40 by 30 source images used below.
      page = edit.add_page(scene::Page{"", double(width), double(height)}, scene::Position::Last{})
                 .value();
    });
    return *page;
  }

  // A region of `kind` over the box: detected, or drawn by the user.
  EntityId add_region(const EntityId& page, std::vector<scene::Point> points, bool detected = true,
                      std::string_view kind = scene::RegionKind::kText) {
    std::optional<EntityId> region;
    change(
        [&](scene::Edit& edit) {
          const scene::Geometry geometry{scene::Origin::user(), std::move(points)};
          region = edit.add_analysis_region(page, scene::Position::Last{}, geometry, std::nullopt,
                                            scene::RegionForm::Text)
                       .value();
          // Regions are always created with the text form. For any other kind, the Region
          // component is overwritten afterwards with that kind.
          if (kind != scene::RegionKind::kText) {
            const scene::Region value{scene::Origin::user(),
                                      scene::RegionKind::create(kind).value(), std::nullopt};
            EXPECT_TRUE(edit.set(*region, value).has_value());
          }
        },
        detected);
    return *region;
  }

  // A line read from the region, with an optional role key.
  EntityId add_line(const EntityId& page, const EntityId& region,
                    std::optional<std::string> role = std::nullopt) {
    std::optional<EntityId> line;
    change([&](scene::Edit& edit) {
      line = edit.add_text_content(page, scene::Position::Last{}).value();
      // The recognized-from relation is what ties a content to its region. The translation,
      // visibility and role checks below only see contents joined to a region this way.
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *line, region));
      if (role) {
        // The role is stored as given. The gathering test shows that a "dev.tovana.text." key
        // becomes a kind such as "dialogue", and that an unrelated key gives no kind.
        EXPECT_TRUE(edit.set(*line, scene::TextRole{scene::Origin::user(), *role}));
      }
    });
    return *line;
  }

  // A layer of the line in `language`, with a translation when one is given.
  EntityId add_layer(const EntityId& page, const EntityId& line,
                     std::optional<std::string> text = std::nullopt,
                     std::optional<bool> visible = std::nullopt, std::string_view language = "en") {
    std::optional<EntityId> layer;
    change([&](scene::Edit& edit) {
      const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                     std::nullopt};
      layer =
          edit.add_text_layer(page, tag(language), scene::Position::Last{}, line, layout).value();
      if (text) {
        // The translation is tagged with the layer's own language, so it counts only for an input
        // in that edition.
        EXPECT_TRUE(
            edit.set(*layer, scene::Translation{{*text, scene::Origin::user()}, tag(language)}));
      }
      if (visible) {
        // Without this component a layer counts as shown. The off-region test depends on that.
        EXPECT_TRUE(edit.set(*layer, scene::Visibility{scene::Origin::user(), *visible, 1}));
      }
    });
    return *layer;
  }

  // Stores a blank grey PNG of the given size as the page's text-free asset. When areas is nullopt
  // the attribute is left out, which reads back differently from an empty list "[]".
  void add_text_free(const EntityId& page, std::uint32_t width, std::uint32_t height,
                     std::optional<std::string> areas) {
    change([&](scene::Edit& edit) {
      resize::Grey8 grey(width, height);
      const auto png = encode::png_grey(grey).value();
      scene::AssetMetadata metadata;
      metadata.width = width;
      metadata.height = height;
      if (areas) metadata.attributes[std::string(kAreasAttribute)] = *areas;
      EXPECT_TRUE(edit.set_asset(page,
                                 scene::AssetRole::create(scene::AssetRole::kTextFree).value(),
                                 scene::AssetInput::create(png, "image/png", metadata))
                      .has_value());
    });
  }

  StageInput input(const EntityId& page, std::string language = "en") {
    // Every input gets a fresh image cache and the current snapshot. The language, "en" by
    // default, picks the edition whose layers are consulted.
    return StageInput(now_, page, std::make_shared<images::ImageCache>(), std::move(language));
  }

  // Keeps only the ids, in the order the regions came back, so tests can compare orders directly.
  static std::vector<EntityId> ids(const std::vector<TextRegion>& regions) {
    std::vector<EntityId> out;
    for (const auto& [id, box] : regions)
      out.push_back(id);
    return out;
  }

  // Drives the asynchronous Regions::of and load_text_free calls through block_on.
  runtime::Runtime rt_{small_runtime()};
  scene::Snapshot now_ = snap();
};

TEST(RegionBox, TakesTheExtremesAndPassesOverCoordinatesThatAreNotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const scene::Geometry geometry{scene::Origin::user(), {{5, 7}, {nan, 2}, {1.5, nan}, {9, 4}}};
  // NaN coordinates are skipped one axis at a time. The x values 5, 1.5 and 9 give x0 1.5 and x1
  // 9, and the y values 7, 2 and 4 give y0 2 and y1 7. A geometry with no points has no box at
  // all.
  const RegionBox box = region_box(geometry).value();
  EXPECT_EQ(box.x0, 1.5f);
  EXPECT_EQ(box.y0, 2);
  EXPECT_EQ(box.x1, 9);
  EXPECT_EQ(box.y1, 7);
  EXPECT_FALSE(region_box(scene::Geometry{scene::Origin::user(), {}}).has_value());
}

// Panels and the bubble are never text regions. The region or entity scope narrows the text
// regions, yet panel_regions returns both panels in each scope.
TEST_F(CleanRegions, TheScopeLimitsTextRegionsButPanelsCoverTheWholePage) {
  const EntityId page = add_page(100, 100);
  const EntityId left = add_region(page, testing::box(0, 0, 10, 10));
  const EntityId right = add_region(page, testing::box(60, 60, 90, 80));
  add_region(page, testing::box(0, 0, 50, 100), true, scene::RegionKind::kPanel);
  add_region(page, testing::box(50, 0, 100, 100), true, scene::RegionKind::kPanel);
  add_region(page, testing::box(20, 20, 30, 30), true, scene::RegionKind::kBubble);

  StageInput whole = input(page);
  // Text regions come back in insertion order.
  EXPECT_EQ(ids(text_regions(whole).value()), (std::vector<EntityId>{left, right}));
  EXPECT_EQ(text_regions(whole).value()[1].second, (RegionBox{60, 60, 90, 80}));

  StageInput region = input(page);
  // These bounds overlap the right region, which starts at 60,60, and miss the left one, which
  // ends at 10,10.
  region.region = scope::Bounds(55, 55, 10, 10);
  EXPECT_EQ(ids(text_regions(region).value()), (std::vector<EntityId>{right}));
  EXPECT_EQ(panel_regions(region).value(),
            (std::vector<RegionBox>{{0, 0, 50, 100}, {50, 0, 100, 100}}));

  StageInput entities = input(page);
  // An entity scope holding only the left region drops the right one, while the two panels still
  // come back.
  entities.entities = std::make_shared<const std::set<EntityId>>(std::set<EntityId>{left});
  EXPECT_EQ(ids(text_regions(entities).value()), (std::vector<EntityId>{left}));
  EXPECT_EQ(panel_regions(entities).value().size(), 2u);
}

TEST_F(CleanRegions, OnlyATranslationWithTextOutsideWhiteSpaceCounts) {
  const EntityId page = add_page();
  const EntityId said = add_region(page, testing::box(0, 0, 5, 5));
  const EntityId blank = add_region(page, testing::box(5, 5, 9, 9));
  const EntityId other_edition = add_region(page, testing::box(10, 10, 15, 15));
  const EntityId unread = add_region(page, testing::box(20, 20, 25, 25));
  // The region is counted through its content's layer, not directly.
  add_layer(page, add_line(page, said), "HELLO");
  // A translation made only of spaces, tabs and newlines does not count.
  add_layer(page, add_line(page, blank), " \t\n ");
  add_layer(page, add_line(page, other_edition), "Bonjour", std::nullopt, "fr");
  (void)unread;
  // The French layer counts only for a French input. The unread region, which has no content,
  // never counts. German has no layers, so nothing is translated.
  EXPECT_EQ(translated_regions(input(page)).value(), (std::set<EntityId>{said}));
  EXPECT_EQ(translated_regions(input(page, "fr")).value(), (std::set<EntityId>{other_edition}));
  EXPECT_TRUE(translated_regions(input(page, "de")).value().empty());
}

TEST_F(CleanRegions, ARegionIsOffOnlyWhenEveryContentReadFromItHasAllItsLayersHidden) {
  const EntityId page = add_page();
  // Two contents, one of them with a visible layer.
  const EntityId mixed = add_region(page, testing::box(0, 0, 5, 5));
  add_layer(page, add_line(page, mixed), "A", false);
  add_layer(page, add_line(page, mixed), "B", true);
  // One content with two hidden layers.
  const EntityId hidden = add_region(page, testing::box(5, 5, 9, 9));
  const EntityId hidden_line = add_line(page, hidden);
  add_layer(page, hidden_line, "C", false);
  add_layer(page, hidden_line, "D", false);
  // One content whose second layer has no visibility, so is shown.
  const EntityId half = add_region(page, testing::box(10, 10, 15, 15));
  const EntityId half_line = add_line(page, half);
  add_layer(page, half_line, "E", false);
  add_layer(page, half_line, "F");
  // Never read, and read into a content without a layer in the edition.
  add_region(page, testing::box(20, 20, 25, 25));
  const EntityId layerless = add_region(page, testing::box(30, 20, 35, 25));
  add_line(page, layerless);
  // A hidden layer and a content with none.
  const EntityId partly = add_region(page, testing::box(30, 0, 35, 5));
  add_layer(page, add_line(page, partly), "G", false);
  add_line(page, partly);

  // Only the region whose single content has every layer hidden is off. The mixed region has a
  // shown layer, and the half region has a layer with no visibility, which counts as shown. The
  // layerless and never-read regions have no hidden layers, and partly has a content with no
  // layer, so none of them is off.
  EXPECT_EQ(off_regions(input(page)).value(), (std::set<EntityId>{hidden}));
  // The French edition has no layers at all, so no region is off in it.
  EXPECT_TRUE(off_regions(input(page, "fr")).value().empty());
}

TEST_F(CleanRegions, RegionsCarryTheFlagsRolesAndPositionsTheCleanerReads) {
  const EntityId page = add_page();
  const EntityId translated = add_region(page, testing::box(0, 0, 5, 5));
  add_layer(page, add_line(page, translated, "dev.tovana.text.dialogue"), "HI");
  const EntityId untranslated = add_region(page, testing::box(5, 0, 9, 5));
  add_line(page, untranslated, "dev.tovana.text.sfx");
  const EntityId drawn = add_region(page, testing::box(10, 0, 15, 5), /*detected=*/false);
  add_line(page, drawn, "other.role");
  const EntityId off = add_region(page, testing::box(20, 0, 25, 5));
  add_layer(page, add_line(page, off), "BYE", false);

  const resize::Rgb8 source(40, 30);
  const StageInput in = input(page);
  // Regions::of gathers, for the given source image, the text regions, one cleaner region per text
  // region and a grey copy of the image.
  auto gathered = rt_.block_on(Regions::of(in, resize::AnyImage(source)));
  ASSERT_TRUE(gathered.has_value()) << gathered.error().full();
  EXPECT_EQ(ids(gathered->text_regions),
            (std::vector<EntityId>{translated, untranslated, drawn, off}));
  ASSERT_EQ(gathered->regions.size(), 4u);
  struct Expected {
    std::optional<std::string> kind;
    bool leave, manual, translated;
  };
  // These rows follow the insertion order. Each one is kind, leave, manual, translated.
  const std::vector<Expected> expected = {{"dialogue", false, false, true},
                                          {"sfx", true, false, false},
                                          {std::nullopt, false, true, false},
                                          {std::nullopt, true, false, true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const ::tovana::page::clean::Region& region = gathered->regions[i];
    // Each cleaner region's index is its position, and its area is the box of the text region at
    // the same position.
    EXPECT_EQ(region.index, i);
    EXPECT_EQ(region.area, gathered->text_regions[i].second);
    EXPECT_EQ(region.kind, expected[i].kind);
    EXPECT_EQ(region.leave, expected[i].leave);
    EXPECT_EQ(region.manual, expected[i].manual);
    EXPECT_EQ(region.translated, expected[i].translated);
  }
  // The grey image keeps the source's size.
  EXPECT_EQ(gathered->grey.width(), 40u);
  EXPECT_EQ(gathered->grey.height(), 30u);
  // No stage context is installed here.
  EXPECT_TRUE(gathered->clean_sound_effects);
}

TEST_F(CleanRegions, TheContextsSettingDecidesWhetherSoundEffectsAreCleaned) {
  cloud::Client::Options options;
  options.version = "1.0.21";
  options.base = "http://127.0.0.1:9";
  options.tokens = std::make_shared<cloud::token::MemoryStore>();
  options.legacy = cloud::token::LegacyPath(std::filesystem::temp_directory_path() /
                                            "tovana-clean-regions-no-such-folder" / "device-token");
  // The client is configured only so that a TovanaContext can be built. It uses an in-memory token
  // store and a legacy token path inside a folder that does not exist.
  auto client = cloud::Client::create(std::move(options));
  ASSERT_TRUE(client.has_value());
  auto context = std::make_shared<TovanaContext>(*std::move(client), "no-detector.onnx");
  // The override installs the context for this scope. Regions::of then reads the sound-effects
  // setting from it instead of using its default.
  const TovanaContext::Override installed(context);
  const EntityId page = add_page();
  const resize::Rgb8 source(40, 30);
  const StageInput in = input(page);
  // The gathered flag is the inverse of the setting: keeping sound effects turns off their
  // cleaning, and not keeping them turns it on.
  for (const bool keep : {false, true}) {
    ASSERT_TRUE(rt_.block_on(context->set_keep_sound_effects(keep)).has_value());
    auto gathered = rt_.block_on(Regions::of(in, resize::AnyImage(source)));
    ASSERT_TRUE(gathered.has_value()) << gathered.error().full();
    EXPECT_EQ(gathered->clean_sound_effects, !keep);
  }
}

TEST_F(CleanRegions, TheTextFreeImageKeepsItsAreasAndIsIgnoredAtAnotherSize) {
  const EntityId without = add_page(20, 10);
  // A page with no text-free asset gives no image rather than an error.
  EXPECT_EQ(rt_.block_on(load_text_free(input(without), 20, 10)).value(), std::nullopt);

  add_text_free(without, 20, 10, std::nullopt);
  auto whole = rt_.block_on(load_text_free(input(without), 20, 10)).value();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->image.width(), 20u);
  // With no areas attribute, areas is nullopt and the image covers any rectangle, such as 0,0 to
  // 5,5.
  EXPECT_EQ(whole->areas, std::nullopt);
  EXPECT_TRUE(whole->covers({0, 0, 5, 5}));

  const EntityId listed = add_page(20, 10);
  add_text_free(listed, 20, 10, "[[1,2,3,4],[0,0,20,10]]");
  auto some = rt_.block_on(load_text_free(input(listed), 20, 10)).value();
  ASSERT_TRUE(some.has_value());
  // Listed areas come back in the order written.
  EXPECT_EQ(some->areas, (std::vector<::tovana::page::PixelRect>{{1, 2, 3, 4}, {0, 0, 20, 10}}));

  const EntityId none = add_page(20, 10);
  add_text_free(none, 20, 10, "[]");
  auto empty = rt_.block_on(load_text_free(input(none), 20, 10)).value();
  ASSERT_TRUE(empty.has_value());
  // "[]" reads as an empty list, distinct from having no list.
  EXPECT_EQ(empty->areas, std::vector<::tovana::page::PixelRect>{});

  // One row short of the page: another page's image.
  EXPECT_EQ(rt_.block_on(load_text_free(input(listed), 20, 11)).value(), std::nullopt);
  // Width and height must both match the requested size exactly. A mismatch by one pixel in either
  // gives no image, not a failure.
  EXPECT_EQ(rt_.block_on(load_text_free(input(listed), 21, 10)).value(), std::nullopt);
}

TEST_F(CleanRegions, AreasThatAreNotAListOfFourUnsignedNumbersFail) {
  const EntityId page = add_page(20, 10);
  add_text_free(page, 20, 10, "[[1,2,3]]");
  auto loaded = rt_.block_on(load_text_free(input(page), 20, 10));
  ASSERT_FALSE(loaded.has_value());
  // A malformed areas attribute makes load_text_free fail instead of giving no image.
  EXPECT_EQ(loaded.error().full(), "invalid length 3, expected an array of length 4");

  // Each of these is refused: empty text, an unclosed list, a map, a flat list, a negative, a
  // fraction, a value one past the unsigned 32-bit range, and a quoted number.
  for (const char* text : {"", "[[1,2,3,4]", "{}", "[1]", "[[1,2,3,-4]]", "[[1,2,3,4.5]]",
                           "[[1,2,3,4294967296]]", "[[1,2,3,\"4\"]]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_areas(text).has_value());
  }
  // The largest unsigned 32-bit value is still accepted.
  EXPECT_EQ(parse_areas("[[0,0,4294967295,1]]").value()[0].x1, 4294967295u);
  EXPECT_EQ(parse_areas("{}").error().full(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tovana::pipeline::stages::service::clean
