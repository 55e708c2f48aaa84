// Lettering the translations of a cleaned page: the lists handed to the placement, the regions it
// cannot place, the measured lettering of cleaned regions and a region's source text.

#include "pipeline/stages/lettering/lettering.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/client.hpp"
#include "cloud/token.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::service::clean {
namespace {

using scene::EntityId;

// Calls value() directly, so every tag used in these tests must be a valid language tag.
scene::LanguageTag tag(std::string_view text) {
  return scene::LanguageTag::create(text).value();
}

// Builds a context whose client uses an in-memory token store and a legacy token path inside a
// folder named so that it should not exist. The tests that install this context only read its
// notes.
std::shared_ptr<TovanaContext> offline_context() {
  cloud::Client::Options options;
  options.version = "1.0.21";
  options.base = "http://127.0.0.1:9";
  options.tokens = std::make_shared<cloud::token::MemoryStore>();
  options.legacy = cloud::token::LegacyPath(std::filesystem::temp_directory_path() /
                                            "tovana-lettering-no-such-folder" / "device-token");
  auto client = cloud::Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::make_shared<TovanaContext>(*std::move(client), "no-detector.onnx");
}

// Builds the scene through a series of single edits on now_. It records each text region with its
// box in text_regions_ in creation order, and regions() turns that order into the cleaner's region
// indices.
class LetteringPage : public testing::SceneFixture {
 protected:
  void change(const std::function<void(scene::Edit&)>& body) {
    // Each edit is finished into a patch and previewed onto now_, so later edits can see entities
    // created by earlier ones.
    scene::Edit edit = now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // The default 40 by 30 size matches white() and the grey image in regions(); the column tests
  // pass 200 by 200 to match their own images.
  EntityId add_page(double width = 40, double height = 30) {
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{"", width, height}, scene::Position::Last{}).value();
    });
    return *page;
  }

  // Adds a user-origin text analysis region and records its id and box so that regions() can hand
  // it to the cleaner.
  EntityId add_region(const EntityId& page, const RegionBox& b) {
    std::optional<EntityId> region;
    change([&](scene::Edit& edit) {
      const scene::Geometry geometry{scene::Origin::user(), testing::box(b.x0, b.y0, b.x1, b.y1)};
      region = edit.add_analysis_region(page, scene::Position::Last{}, geometry, std::nullopt,
                                        scene::RegionForm::Text)
                   .value();
    });
    text_regions_.emplace_back(*region, b);
    return *region;
  }

  // The text content is linked to its region by the recognized-from relation. A source string,
  // when given, becomes its SourceText; without one the line has none.
  EntityId add_line(const EntityId& page, const EntityId& region,
                    std::optional<std::string> source = std::nullopt) {
    std::optional<EntityId> line;
    change([&](scene::Edit& edit) {
      line = edit.add_text_content(page, scene::Position::Last{}).value();
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *line, region));
      if (source) {
        EXPECT_TRUE(
            edit.set(*line, scene::SourceText{{*source, scene::Origin::user()}, std::nullopt}));
      }
    });
    return *line;
  }

  // A text layer in the given language under the line, with a point layout, holding the text as
  // its translation.
  EntityId add_layer(const EntityId& page, const EntityId& line, std::string text,
                     std::string_view language = "en") {
    std::optional<EntityId> layer;
    change([&](scene::Edit& edit) {
      const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                     std::nullopt};
      layer =
          edit.add_text_layer(page, tag(language), scene::Position::Last{}, line, layout).value();
      EXPECT_TRUE(
          edit.set(*layer, scene::Translation{{text, scene::Origin::user()}, tag(language)}));
    });
    return *layer;
  }

  // The regions as the cleaner takes them, every one translated and lettered.
  Regions regions() const {
    std::vector<::tovana::page::clean::Region> cleaner;
    for (std::size_t i = 0; i < text_regions_.size(); ++i) {
      ::tovana::page::clean::Region r;
      // The index is the region's position in text_regions_, and every region is marked as
      // translated.
      r.index = i;
      r.area = text_regions_[i].second;
      r.translated = true;
      cleaner.push_back(r);
    }
    return Regions(std::move(cleaner), text_regions_, resize::Grey8(40, 30), true);
  }

  StageInput input(const EntityId& page, std::string language = "en") {
    // Each input gets a fresh image cache, so no images carry over between calls.
    return StageInput(now_, page, std::make_shared<images::ImageCache>(), std::move(language));
  }

  static resize::Rgb8 white(std::uint32_t width = 40, std::uint32_t height = 30) {
    resize::Rgb8 image(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          image.at(x, y, c) = 255;
    return image;
  }

  // Lists only these boxes as texts. Placement takes a region's area from them, so leaving a
  // region's box out makes it unplaceable, as the first test shows.
  static ::tovana::page::PageLayout layout_of(std::initializer_list<RegionBox> texts) {
    ::tovana::page::PageLayout layout;
    for (const RegionBox& b : texts)
      layout.texts.push_back({std::nullopt, b, false});
    return layout;
  }

  scene::Snapshot now_ = snap();
  std::vector<TextRegion> text_regions_;
};

const RegionBox kLeft{2, 2, 18, 12};
const RegionBox kRight{20, 2, 38, 12};
const RegionBox kBelow{2, 16, 18, 28};

TEST_F(LetteringPage, HandsThePlacementEachRegionsTranslationsAndNotesWhatItCannotPlace) {
  const auto context = offline_context();
  const TovanaContext::Override installed(context);
  const EntityId page = add_page();
  const EntityId left = add_region(page, kLeft);
  const EntityId right = add_region(page, kRight);
  const EntityId below = add_region(page, kBelow);
  const EntityId said = add_line(page, left);
  const EntityId first = add_layer(page, said, "  ONE ");
  const EntityId second = add_layer(page, said, "TWO");
  // A translation made only of whitespace produces no layer.
  add_layer(page, add_line(page, left), " \t\n ");
  // A French layer lies outside the en edition and is skipped.
  add_layer(page, add_line(page, left), "UN", "fr");
  const EntityId other = add_layer(page, add_line(page, right), "HI");
  // LOST lies on the region that the layout leaves out, so it yields a no_area note instead of a
  // layer.
  add_layer(page, add_line(page, below), "LOST");

  const scene::Origin origin = scene::Origin::user();
  // No cleaned regions and no text-free image, so no region is measured and the placement gives
  // every lettering.
  const Lettering lettering("en", {}, white(), {}, std::nullopt);
  // The layout has no text over the lower region, so it cannot be placed.
  auto lettered =
      typeset_page(input(page), regions(), layout_of({kLeft, kRight}), white(), origin, lettering);
  ASSERT_TRUE(lettered.has_value()) << lettered.error().full();

  std::vector<EntityId> layers;
  for (const LetteredLayer& l : lettered->layers) {
    layers.push_back(l.layer);
    EXPECT_EQ(l.typography.origin, origin);
    EXPECT_TRUE(l.typography.extensions.empty());
  }
  // Layers follow region order and then creation order within a region; the blank and French
  // layers are missing.
  EXPECT_EQ(layers, (std::vector<EntityId>{first, second, other}));
  // The layers of one region share its lettering.
  EXPECT_EQ(lettered->layers[0].box, lettered->layers[1].box);
  EXPECT_EQ(lettered->layers[0].typography, lettered->layers[1].typography);
  // No region is split into columns here, so no translation text is rewritten.
  EXPECT_TRUE(lettered->texts.empty());

  EXPECT_EQ(context->take_notes(),
            (std::vector<Note>{Note{page, below, Reason::no_area, std::nullopt}}));
}

TEST_F(LetteringPage, APageWithoutTheEditionsTextGroupLettersNothing) {
  const auto context = offline_context();
  const TovanaContext::Override installed(context);
  const EntityId page = add_page();
  const EntityId left = add_region(page, kLeft);
  add_layer(page, add_line(page, left), "BONJOUR", "fr");
  const Lettering lettering("en", {}, white(), {}, std::nullopt);
  auto lettered = typeset_page(input(page), regions(), layout_of({kLeft}), white(),
                               scene::Origin::user(), lettering);
  ASSERT_TRUE(lettered.has_value()) << lettered.error().full();
  // With no layer in the edition's language there is nothing to letter and nothing to note, even
  // though the region has a layout box.
  EXPECT_TRUE(lettered->layers.empty());
  EXPECT_TRUE(context->take_notes().empty());
}

TEST_F(LetteringPage, OnlyACleanedRegionWithATextFreeImageOfThePagesSizeIsMeasured) {
  const EntityId page = add_page();
  const EntityId left = add_region(page, kLeft);
  const EntityId right = add_region(page, kRight);
  const EntityId on_left = add_layer(page, add_line(page, left), "ONE");
  const EntityId on_right = add_layer(page, add_line(page, right), "TWO");

  struct Case {
    const char* name;
    std::set<EntityId> cleaned;
    std::optional<resize::Rgb8> text_free;
    bool measured;
  };
  // Only the first case measures: the left region is cleaned and the text-free image matches the
  // 40 by 30 page. A 20 by 30 image differs in width and is not used.
  const std::vector<Case> cases{
      {"cleaned with a text-free image", {left}, white(), true},
      {"nothing cleaned", {}, white(), false},
      {"no text-free image", {left}, std::nullopt, false},
      {"a text-free image of another size", {left}, white(20, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lettering lettering("en", {}, white(), c.cleaned, c.text_free);
    auto lettered = typeset_page(input(page), regions(), layout_of({kLeft, kRight}), white(),
                                 scene::Origin::user(), lettering);
    ASSERT_TRUE(lettered.has_value()) << lettered.error().full();
    ASSERT_EQ(lettered->layers.size(), 2u);
    const LetteredLayer& l = lettered->layers[0];
    const LetteredLayer& r = lettered->layers[1];
    EXPECT_EQ(l.layer, on_left);
    EXPECT_EQ(r.layer, on_right);
    // Measured: black without outline in the region's own box; placed on a white page outside
    // a balloon: outlined in white.
    EXPECT_EQ(l.typography.stroke_color.has_value(), !c.measured);
    if (c.measured) {
      EXPECT_EQ(l.box, kLeft);
    }
    // The right region is never in the cleaned set, so it is always placed and always gets an
    // outline.
    EXPECT_TRUE(r.typography.stroke_color.has_value());
  }
}

TEST_F(LetteringPage, AColumnLayoutsTextAndBoxGoToEveryLayerOfItsRegion) {
  // Three dark columns of removed ink, 12 pixels wide and 40 apart.
  const RegionBox bounds{20, 30, 140, 150};
  resize::Rgb8 before = white(200, 200);
  for (std::uint32_t x0 : {30u, 70u, 110u})
    for (std::uint32_t y = 40; y < 140; ++y)
      for (std::uint32_t x = x0; x < x0 + 12; ++x)
        for (int c = 0; c < 3; ++c)
          before.at(x, y, c) = 0;
  const EntityId page = add_page(200, 200);
  const EntityId region = add_region(page, bounds);
  const EntityId line = add_line(page, region);
  const EntityId first = add_layer(page, line, "一 二 三", "zh-Hans");
  const EntityId second = add_layer(page, line, "一 二 三", "zh-Hans");

  const scene::Origin origin = scene::Origin::user();
  // The before image holds the ink, the region is cleaned, and the 200 by 200 text-free image
  // matches the page, so the column path applies.
  const Lettering lettering("zh-Hans", {}, before, {region}, white(200, 200));
  auto lettered = typeset_page(input(page, "zh-Hans"), regions(), layout_of({bounds}),
                               white(200, 200), origin, lettering);
  ASSERT_TRUE(lettered.has_value()) << lettered.error().full();

  // The stage must agree with columns::as_set called directly with an empty Around, since this
  // region has no neighbours or panels.
  const RegionLettering expected =
      columns::as_set(before, white(200, 200), ::tovana::page::to_grey(white(200, 200)), bounds,
                      "一 二 三", "", "zh-Hans", origin, columns::Around{});
  ASSERT_TRUE(expected.text);
  // Only the first layer of the region gets the one-word-per-column text. The second layer shares
  // the box and typography but keeps its own text.
  EXPECT_EQ(lettered->texts,
            (std::vector<std::pair<EntityId, std::string>>{{first, *expected.text}}));
  ASSERT_EQ(lettered->layers.size(), 2u);
  EXPECT_EQ(lettered->layers[0].layer, first);
  EXPECT_EQ(lettered->layers[1].layer, second);
  for (const LetteredLayer& l : lettered->layers) {
    EXPECT_EQ(l.box, expected.bounds);
    EXPECT_EQ(l.typography, expected.typography);
  }
}

TEST_F(LetteringPage, SourceTextSkipsBlankAndMissingTexts) {
  const EntityId page = add_page();
  const EntityId region = add_region(page, kLeft);
  const EntityId unread = add_region(page, kRight);
  add_line(page, unread);
  add_line(page, region);
  add_line(page, region, " \n\t ");
  add_line(page, region, "  HELLO  ");
  add_line(page, region, "LATER");
  // The first line with a non-blank source is returned trimmed. The line with no source and the
  // blank line are skipped, and LATER is never reached.
  EXPECT_EQ(source_text(now_, region).value(), "HELLO");
  // A region whose lines carry no source text gives an empty string, not an error.
  EXPECT_EQ(source_text(now_, unread).value(), "");
}

}  // namespace
}  // namespace tovana::pipeline::stages::service::clean
