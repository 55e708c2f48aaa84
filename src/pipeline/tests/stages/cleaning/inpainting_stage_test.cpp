// The cleaning stage on small pages: which text mask it cleans under, the empty-mask exit, the
// cleanup layer it writes, and what its write-back leaves to the user.

#include "pipeline/stages/cleaning/inpainting_stage.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/cleaning/cleanup_image.hpp"
#include "pipeline/stages/cleaning/inpainting_input.hpp"
#include "pipeline/stages/cleaning/inpainting_write.hpp"
#include "pipeline/stages/cleaning/retouch.hpp"
#include "pipeline/stages/cleaning/text_free.hpp"
#include "pipeline/stages/cleaning/to_retouch.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "pipeline/tests/cancel_at_job.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "scene/components/analysis.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::inpainting {
namespace {

using scene::EntityId;
namespace clean = service::clean;
namespace translate = service::translate;

// Every page, image and mask built in this file uses this 60 by 40 size, so the stage's size
// checks pass; the failure test breaks that on purpose with a mask one row taller.
constexpr std::uint32_t kWidth = 60, kHeight = 40;
// The text region, inside the balloon.
constexpr double kTx0 = 10, kTy0 = 10, kTx1 = 40, kTy1 = 20;

// Calls value() on the result of create(), which assumes the text is a valid tag; it is only
// called with the literals "ja" and "en".
scene::LanguageTag tag(std::string_view text) {
  return scene::LanguageTag::create(text).value();
}

// Calls value() on create() in the same way, so an invalid role name would fail inside the helper
// rather than in the test's own checks.
scene::AssetRole role(std::string_view text) {
  return scene::AssetRole::create(text).value();
}

// The stamp the stage puts on its own work. Tests compare origins against it, and passing it to
// add_cleanup makes a cleanup layer count as generated rather than the user's.
scene::Generation ours() {
  return generation(kInpaintingProducer, "tovana").value();
}

// A grey page: a white balloon on a mid-grey ground, dark strokes in the text region.
resize::Grey8 lettered_page() {
  // Traced per pixel: the ground is 170; the balloon covers x 5 to 44 and y 5 to 29 at 255;
  // strokes of 20 fill x 12 to 37, y 12 to 17, on columns divisible by 3. So (15, 12) and (12, 12)
  // are strokes, and the text region 10..40 by 10..20 lies inside the balloon.
  resize::Grey8 image(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t v = 170;
      if (x >= 5 && x < 45 && y >= 5 && y < 30) v = 255;
      if (x >= 12 && x < 38 && y >= 12 && y < 18 && x % 3 == 0) v = 20;
      image.at(x, y) = v;
    }
  }
  return image;
}

// Art whose every pixel differs from its neighbours: text on it cannot be cleaned locally.
resize::Grey8 art_page() {
  // Worked example at (25, 15): 25*7 = 175, 15*13 = 195 and (25*15) % 11 = 375 % 11 = 1, giving
  // 371 % 256 = 115. This is the value the retouch test compares against.
  resize::Grey8 image(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      image.at(x, y) = static_cast<std::uint8_t>((x * 7 + y * 13 + (x * y) % 11) % 256);
  return image;
}

// 255 over the text region.
resize::Grey8 text_mask() {
  // Marks x 10 to 39 and y 10 to 19, which is 300 pixels at 255. Every other pixel is left as the
  // Grey8 constructor sets it.
  resize::Grey8 mask(kWidth, kHeight);
  for (std::uint32_t y = kTy0; y < kTy1; ++y)
    for (std::uint32_t x = kTx0; x < kTx1; ++x)
      mask.at(x, y) = 255;
  return mask;
}

// Each test starts from the fixture's snapshot and builds its page through change(). The stage
// reads its context through override_, which is installed after the base SetUp and released before
// the base TearDown, so it never outlives the client fixture.
class CleaningStage : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The context gets a client from the base fixture; the retouch tests script that client's
    // service replies through service_.
    context_ = std::make_shared<service::TovanaContext>(make_client(), "no-detector.onnx");
    override_.emplace(context_);
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  // An edit made with edit_as carries the producer's stamp, and one made with edit() carries none.
  // The ASSERT returns from this void helper when finish() fails, so now_ then stays at the
  // previous snapshot.
  void change(const std::function<void(scene::Edit&)>& body,
              std::optional<scene::Generation> producer = std::nullopt) {
    scene::Edit edit = producer ? now_.edit_as(*producer) : now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // The default gives a lettered page. Passing std::nullopt gives a page with no source asset,
  // which is how the failure test reaches the missing-source error.
  EntityId add_page(std::optional<resize::Grey8> source = lettered_page()) {
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      // Pages are appended last, so several calls in one test give distinct pages.
      page = edit.add_page(scene::Page{"", kWidth, kHeight}, scene::Position::Last{}).value();
      if (source) {
        const auto png = encode::png_grey(*source).value();
        EXPECT_TRUE(edit.set_asset(*page, role(scene::AssetRole::kSource),
                                   scene::AssetInput::create(png, "image/png", {})));
      }
    });
    return *page;
  }

  // The mask is stored as a grey PNG under the given role. The reuse test depends on a second call
  // for the same role changing what the next cleaning run reads.
  void set_mask(const EntityId& page, std::string_view name, const resize::Grey8& mask) {
    change([&](scene::Edit& edit) {
      const auto png = encode::png_grey(mask).value();
      EXPECT_TRUE(
          edit.set_asset(page, role(name), scene::AssetInput::create(png, "image/png", {})));
    });
  }

  // The balloon and the text region inside it, read into one line whose layer in "en" holds
  // `translation` (the user's, or the reading stage's when `generated`).
  struct Lettered {
    EntityId region;
    EntityId layer;
  };
  // The defaults give the text region and a balloon around it. Passing in_balloon false leaves the
  // region bare on the page, which the art-page tests use for text that cannot be cleaned locally.
  Lettered add_text(const EntityId& page, std::string translation, bool generated, double x0 = kTx0,
                    double y0 = kTy0, double x1 = kTx1, double y1 = kTy1, bool in_balloon = true) {
    std::optional<EntityId> region, layer;
    change([&](scene::Edit& edit) {
      // Both the text region and the balloon are built with a user origin, which is what gives the
      // to-retouch mark the region's own pixel bounds.
      const scene::Geometry box{scene::Origin::user(), testing::box(x0, y0, x1, y1)};
      region = edit.add_analysis_region(page, scene::Position::Last{}, box, std::nullopt,
                                        scene::RegionForm::Text)
                   .value();
      if (in_balloon) {
        const scene::Geometry outline{scene::Origin::user(), testing::box(5, 5, 45, 30)};
        const EntityId balloon = edit.add_analysis_region(page, scene::Position::Last{}, outline,
                                                          std::nullopt, scene::RegionForm::Text)
                                     .value();
        const scene::Region bubble{scene::Origin::user(),
                                   scene::RegionKind::create(scene::RegionKind::kBubble).value(),
                                   std::nullopt};
        EXPECT_TRUE(edit.set(balloon, bubble));
        // The kInside relation runs from the text region to the balloon.
        EXPECT_TRUE(edit.add_relation(scene::semantics::kInside.kind(), *region, balloon));
      }
      const EntityId line = edit.add_text_content(page, scene::Position::Last{}).value();
      // The line points back to the region it was recognized from, and the text layer below is
      // attached to this line.
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), line, *region));
      EXPECT_TRUE(
          edit.set(line, scene::SourceText{{"こんにちは", scene::Origin::user()}, tag("ja")}));
      const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                     std::nullopt};
      layer = edit.add_text_layer(page, tag("en"), scene::Position::Last{}, line, layout).value();
      // The user's translation is written in the same edit as the layer. A generated one waits for
      // a second edit stamped by the translation producer.
      if (!generated) {
        EXPECT_TRUE(
            edit.set(*layer, scene::Translation{{translation, scene::Origin::user()}, tag("en")}));
      }
    });
    if (generated) {
      // The value is built with a user origin, yet the write-back test expects its text origin to
      // read as generated by "m1". Its stamp therefore comes from edit_as here.
      change(
          [&](scene::Edit& edit) {
            EXPECT_TRUE(edit.set(
                *layer, scene::Translation{{translation, scene::Origin::user()}, tag("en")}));
          },
          translate::generation("m1"));
    }
    return {*region, *layer};
  }

  // The layer goes in first among the page's children. With no producer it counts as the user's
  // cleanup layer; with ours() it counts as one the stage may reuse.
  EntityId add_cleanup(const EntityId& page, std::optional<scene::Generation> producer) {
    std::optional<EntityId> layer;
    change(
        [&](scene::Edit& edit) {
          layer = edit.add_entity(page, scene::Position::First{}).value();
          EXPECT_TRUE(edit.set(*layer, scene::RasterLayer{scene::Origin::user(), "Cleanup",
                                                          scene::RasterLayerKind::Cleanup}));
        },
        producer);
    return *layer;
  }

  StageInput input(const EntityId& page) {
    // Each input gets a fresh image cache, so every run decodes the page's assets again. The
    // target language is "en", the same as the layers made by add_text.
    return StageInput(now_, page, std::make_shared<images::ImageCache>(), "en");
  }

  PatchResult process(StageInput in) {
    const Processor processor;
    // Blocks on the fixture's runtime until the stage's future completes.
    return rt_.block_on(processor.process(std::move(in)));
  }

  // Runs the stage and moves the scene on by its patch.
  void clean(StageInput in) {
    // The patch is applied only when the run succeeds. On failure the ASSERT leaves now_ as it
    // was.
    auto patch = process(std::move(in));
    ASSERT_TRUE(patch.has_value()) << patch.error().full();
    now_ = now_.preview(&*patch).value();
  }

  // Children are kept in page order, so the first entry returned is the earliest cleanup layer.
  std::vector<EntityId> cleanup_layers(const EntityId& page) {
    std::vector<EntityId> out;
    // Children without a RasterLayer component, or with another kind, are skipped.
    const scene::ChildRange children = now_.children(page).value();
    for (const EntityId& child : children) {
      const auto raster = now_.component<scene::RasterLayer>(child).value();
      if (raster && raster->kind == scene::RasterLayerKind::Cleanup) out.push_back(child);
    }
    return out;
  }

  // Reads the layer's "source" asset through a fresh cache and converts it to RGBA. Channel 3 is
  // the alpha the tests check for coverage.
  pixels::Rgba8 cleanup_pixels_of(const EntityId& layer) {
    images::ImageCache cache;
    auto image = rt_.block_on(cache.get(now_, "source", layer));
    EXPECT_TRUE(image.has_value() && *image);
    return pixels::to_rgba8(**image);
  }

  // Derived only to reach the protected snap(). TestBody is overridden with an empty body so the
  // fixture can be instantiated as a member.
  struct Scenes : testing::SceneFixture {
    void TestBody() override {}
    using SceneFixture::snap;
  } scenes_;
  std::shared_ptr<service::TovanaContext> context_;
  std::optional<service::TovanaContext::Override> override_;
  // Initialised from scenes_, so it must stay declared after scenes_ for members to initialise in
  // the right order.
  scene::Snapshot now_ = scenes_.snap();
};

// No mask asset is set at all, so the stage still runs (skip is false) but returns an empty patch,
// one no_text note and one log line carrying the page id.
TEST_F(CleaningStage, APageWithoutTextMasksIsLeftAsItIsWithOneNote) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  const StageInput in = input(page);
  const Processor processor;
  EXPECT_EQ(processor.skip(in), false);
  auto patch = process(in);
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  EXPECT_TRUE(patch->empty());
  EXPECT_EQ(context_->take_notes(),
            (std::vector<service::Note>{{page, std::nullopt, Reason::no_text, std::nullopt}}));
  const auto events = capture_->with_message("cleaning: empty text mask, nothing to clean");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("page"), page.to_string());
  // An empty patch is applied to confirm that no cleanup layer appears.
  now_ = now_.preview(&*patch).value();
  EXPECT_TRUE(cleanup_layers(page).empty());
}

// The threshold is traced on three pixels: 126 stays transparent, while 127 and 255 become opaque.
// That gives exactly 2 opaque pixels in the whole layer.
TEST_F(CleaningStage, TheCleanupLayerIsOpaqueExactlyWhereTheMaskIsAbove126) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  resize::Grey8 mask(kWidth, kHeight);
  // (12, 12) is a dark stroke pixel, but with mask value 126 it is left fully transparent, colour
  // included.
  mask.at(12, 12) = 126;
  mask.at(15, 12) = 127;
  mask.at(30, 15) = 255;
  set_mask(page, scene::AssetRole::kTextMask, mask);
  clean(input(page));

  const std::vector<EntityId> layers = cleanup_layers(page);
  ASSERT_EQ(layers.size(), 1u);
  // The page's first child, named as the stage names it and stamped as its work.
  const scene::ChildRange children = now_.children(page).value();
  EXPECT_EQ(*children.begin(), layers[0]);
  const auto raster = now_.component<scene::RasterLayer>(layers[0]).value();
  EXPECT_EQ(raster->name, "Cleanup");
  ASSERT_NE(raster->origin.generation(), nullptr);
  EXPECT_EQ(raster->origin.generation()->producer.text(), kInpaintingProducer);
  const auto asset = now_.asset(layers[0], role(scene::AssetRole::kSource)).value();
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->media_type, "image/png");
  EXPECT_EQ(asset->metadata.width, kWidth);
  EXPECT_EQ(asset->metadata.height, kHeight);
  // The cleanup layer's asset carries no attributes, unlike the text-free asset, which records its
  // areas.
  EXPECT_TRUE(asset->metadata.attributes.empty());

  const pixels::Rgba8 pixels = cleanup_pixels_of(layers[0]);
  ASSERT_EQ(pixels.width(), kWidth);
  std::size_t opaque = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      if (pixels.at(x, y, 3) != 0) ++opaque;
  EXPECT_EQ(opaque, 2u);
  EXPECT_EQ(pixels.at(12, 12, 3), 0);
  EXPECT_EQ(pixels.at(12, 12, 0), 0);
  EXPECT_EQ(pixels.at(15, 12, 3), 255);
  // The stroke under (15, 12) is cleaned to the balloon's white.
  EXPECT_EQ(pixels.at(15, 12, 0), 255);
  EXPECT_EQ(pixels.at(30, 15, 3), 255);
}

// The coo mask holds 200 on x 20 to 24 of row 14, and no text mask is set. Every one of the 2400
// pixels must be opaque exactly where the coo mask is nonzero.
TEST_F(CleaningStage, ACooMaskAloneIsTheTextMask) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  resize::Grey8 coo(kWidth, kHeight);
  for (std::uint32_t x = 20; x < 25; ++x)
    coo.at(x, 14) = 200;
  set_mask(page, scene::AssetRole::kCooMask, coo);
  clean(input(page));
  const std::vector<EntityId> layers = cleanup_layers(page);
  ASSERT_EQ(layers.size(), 1u);
  const pixels::Rgba8 pixels = cleanup_pixels_of(layers[0]);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      EXPECT_EQ(pixels.at(x, y, 3), coo.at(x, y) != 0 ? 255 : 0) << x << "," << y;
}

// prepare() alone is run, with no text on the page. At (1, 1) the result is max(90, 30) = 90; at
// (2, 1) it is max(10, 130) = 130; at (3, 1) both masks are 0, so the result is 0.
TEST_F(CleaningStage, BothMasksAreCombinedByTheirMaximum) {
  const EntityId page = add_page();
  resize::Grey8 a(kWidth, kHeight), b(kWidth, kHeight);
  a.at(1, 1) = 90;
  b.at(1, 1) = 30;
  a.at(2, 1) = 10;
  b.at(2, 1) = 130;
  set_mask(page, scene::AssetRole::kTextMask, a);
  set_mask(page, scene::AssetRole::kCooMask, b);
  auto prepared = rt_.block_on(prepare(input(page)));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().full();
  EXPECT_EQ(prepared->mask.at(1, 1), 90);
  EXPECT_EQ(prepared->mask.at(2, 1), 130);
  EXPECT_EQ(prepared->mask.at(3, 1), 0);
  // No cleanup layer exists yet, so prepare returns none to reuse.
  EXPECT_FALSE(prepared->cleanup.has_value());
}

TEST_F(CleaningStage, ARegionScopeCountsOnlyTheTextInsideIt) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());

  // A rectangle beside the text: nothing is left, so the page gets the no-text outcome.
  StageInput away = input(page);
  // The text mask ends at x 39, and this rectangle starts at x 45, so the scoped mask is empty.
  away.region = scope::Bounds(45, 0, 15, 40);
  auto patch = process(away);
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  EXPECT_TRUE(patch->empty());
  // This is the same single no_text note as on a page with no mask.
  EXPECT_EQ(context_->take_notes().size(), 1u);

  // Pixels count when their square overlaps the rectangle: columns 10 to 20 for x < 20.5.
  StageInput part = input(page);
  // Column 20 covers [20, 21), which overlaps x < 20.5. Column 21 starts at 21 and does not. So
  // columns 10 through 20 are kept.
  part.region = scope::Bounds(0, 0, 20.5, 40);
  auto prepared = rt_.block_on(prepare(part));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->mask.at(20, 15), 255);
  EXPECT_EQ(prepared->mask.at(21, 15), 0);
  clean(part);
  const pixels::Rgba8 pixels = cleanup_pixels_of(cleanup_layers(page).at(0));
  EXPECT_EQ(pixels.at(15, 15, 3), 255);
  EXPECT_EQ(pixels.at(30, 15, 3), 0);
}

// A full run first paints the whole text region. A second run scoped to x < 20.5 must reuse the
// same layer and leave (30, 15) identical in all four channels.
TEST_F(CleaningStage, ARegionRunKeepsTheCleanupOutsideItsRegion) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  clean(input(page));
  const EntityId layer = cleanup_layers(page).at(0);
  const pixels::Rgba8 whole = cleanup_pixels_of(layer);
  ASSERT_EQ(whole.at(30, 15, 3), 255);

  StageInput part = input(page);
  part.region = scope::Bounds(0, 0, 20.5, 40);
  clean(part);
  EXPECT_EQ(cleanup_layers(page), std::vector<EntityId>{layer});
  const pixels::Rgba8 after = cleanup_pixels_of(layer);
  EXPECT_EQ(after.at(15, 15, 3), 255);
  for (unsigned c = 0; c < 4; ++c)
    EXPECT_EQ(after.at(30, 15, c), whole.at(30, 15, c));
}

// Both failures are errors rather than notes, and they carry messages naming the page.
TEST_F(CleaningStage, PreparingFailsWithoutASourceOrWithAMaskOfAnotherSize) {
  const EntityId bare = add_page(std::nullopt);
  auto missing = process(input(bare));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("page {} has no source image", bare.to_string()));

  const EntityId page = add_page();
  // The coo mask is one row taller than the page; no text mask is set, so the coo mask alone is
  // checked against the page size.
  set_mask(page, scene::AssetRole::kCooMask, resize::Grey8(kWidth, kHeight + 1));
  auto wrong = process(input(page));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            fmt::format("coo-mask dimensions do not match page {}", page.to_string()));
}

TEST_F(CleaningStage, AUserCleanupLayerSkipsThePageAndRefusesARetouch) {
  const EntityId page = add_page();
  const Lettered text = add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  const Processor processor;
  // A cleanup layer stamped by the stage does not stop the page.
  add_cleanup(page, ours());
  EXPECT_EQ(processor.skip(input(page)), false);
  EXPECT_EQ(user_cleanup(input(page)), false);

  // A second, user-made cleanup layer goes in front. From then on the page counts as the user's
  // and is skipped.
  add_cleanup(page, std::nullopt);
  EXPECT_EQ(user_cleanup(input(page)), true);
  EXPECT_EQ(processor.skip(input(page)), true);

  StageInput retouch = input(page);
  // A retouch request overrides the skip, but processing then fails with the kUserCleanup message
  // instead of touching the user's layer.
  retouch.retouch = request::Retouch(page, {text.region});
  EXPECT_EQ(processor.skip(retouch), false);
  auto refused = process(std::move(retouch));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kUserCleanup);
}

// After a second run with a one-pixel mask, the same layer is reused and its image blob changes.
TEST_F(CleaningStage, AGeneratedCleanupLayerIsReused) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  clean(input(page));
  const std::vector<EntityId> first = cleanup_layers(page);
  ASSERT_EQ(first.size(), 1u);
  const auto before = now_.asset(first[0], role(scene::AssetRole::kSource)).value();

  resize::Grey8 smaller(kWidth, kHeight);
  smaller.at(20, 15) = 255;
  set_mask(page, scene::AssetRole::kTextMask, smaller);
  clean(input(page));
  EXPECT_EQ(cleanup_layers(page), first);
  const auto after = now_.asset(first[0], role(scene::AssetRole::kSource)).value();
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->blob, after->blob);
}

// Lettering writes a typography and a four-point geometry to the generated layer, both stamped as
// the stage's. The single "cleaning" log line counts 1 lettered layer and 0 pasted.
TEST_F(CleaningStage, TheTranslationIsLetteredIntoTheCleanedPage) {
  const EntityId page = add_page();
  const Lettered text = add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  clean(input(page));
  const auto typography = now_.component<scene::Typography>(text.layer).value();
  ASSERT_TRUE(typography.has_value());
  ASSERT_NE(typography->origin.generation(), nullptr);
  EXPECT_EQ(*typography->origin.generation(), ours());
  const auto geometry = now_.component<scene::Geometry>(text.layer).value();
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->points.size(), 4u);
  const auto events = capture_->with_message("cleaning");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("lettered"), "1");
  EXPECT_EQ(events[0].field("pasted"), "0");
}

// A cancelled run, a dropped command call or quitting leaves the stage's compute jobs to run on
// after its frames are gone: cleaning and lettering the page, then encoding its cleanup layer.
TEST_F(CleaningStage, ItsComputeJobsOutliveACancelledStage) {
  const EntityId page = add_page();
  add_text(page, "HELLO", true);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  // Each pass builds its own input and processor, and no patch is applied, so the two cancellation
  // points see the same scene.
  for (int job : {1, 2}) {
    SCOPED_TRACE(job);
    StageInput in = input(page);
    // The page's images decoded beforehand, so that the stage's own jobs are its first ones.
    ASSERT_TRUE(rt_.block_on(prepare(in)).has_value());
    const Processor processor;
    testing::cancel_at_compute_job(processor.process(std::move(in)), job);
  }
}

TEST_F(CleaningStage, TextLeftOnTheArtIsMarkedForARetouchAndLosesTheMarkOnceCleaned) {
  // The region sits on the art page outside any balloon, so the stage cannot clean it locally and
  // marks it instead.
  const EntityId page = add_page(art_page());
  const Lettered text = add_text(page, "HELLO", true, kTx0, kTy0, kTx1, kTy1, false);
  set_mask(page, scene::AssetRole::kTextMask, text_mask());
  clean(input(page));
  const auto mark = now_.component<to_retouch::ToRetouch>(text.region).value();
  ASSERT_TRUE(mark.has_value());
  // A region the user drew: its own pixels.
  EXPECT_EQ(std::vector<std::uint32_t>({mark->left, mark->top, mark->right, mark->bottom}),
            std::vector<std::uint32_t>({10, 10, 40, 20}));
  // The mark carries the stage's generated stamp, which lets a later run remove or rewrite it.
  EXPECT_EQ(mark->origin, scene::Origin::generated(ours()));

  // Its text turned off, the region is left as it is, and its mark goes.
  change([&](scene::Edit& edit) {
    EXPECT_TRUE(edit.set(text.layer, scene::Visibility{scene::Origin::user(), false, 1.0f}));
  });
  clean(input(page));
  EXPECT_FALSE(now_.component<to_retouch::ToRetouch>(text.region).value().has_value());
}

// A retouch of the one block of a drawn region on the art, against the stand-in service.
class RetouchRun : public CleaningStage {
 protected:
  void SetUp() override {
    CleaningStage::SetUp();
    page_ = add_page(art_page());
    text_ = add_text(page_, "HELLO", true, kTx0, kTy0, kTx1, kTy1, false);
    set_mask(page_, scene::AssetRole::kTextMask, text_mask());
    context_->remember_page_id(page_, "p1");
    service_.answer("POST", "/api/v1/redraw",
                    {service_.ticket_reply("redraw", {{"id", "t1"}, {"credits", 1}})});
    service_.answer("POST", "/tickets/redraw", {cloud::testing::Reply::json(R"({"queued":true})")});
  }

  // The service's answer: the art of the crop with the block painted white.
  cloud::testing::Reply redrawn() const {
    const resize::Grey8 art = art_page();
    const ::tovana::page::PixelRect area = clean::crop_area(kBlock, kWidth, kHeight);
    resize::Rgb8 crop(area.width(), area.height());
    for (std::uint32_t y = area.y0; y < area.y1; ++y)
      for (std::uint32_t x = area.x0; x < area.x1; ++x)
        for (unsigned c = 0; c < 3; ++c)
          crop.at(x - area.x0, y - area.y0, c) = kBlock.contains(x, y) ? 255 : art.at(x, y);
    const auto png = encode::png_rgb(crop).value();
    return cloud::testing::Reply::bytes(std::string(png.begin(), png.end()), "image/png");
  }

  PatchResult retouch() {
    StageInput in = input(page_);
    in.retouch = request::Retouch(page_, {text_.region});
    const Processor processor;
    // The retouch names the text region as its one block. Only the result half of drive's pair is
    // used.
    return drive(processor.process(std::move(in))).first;
  }

  // This is the same rectangle as the text region, so the mark, the block and the stored areas
  // attribute all read 10, 10, 40, 20.
  static constexpr ::tovana::page::PixelRect kBlock{10, 10, 40, 20};
  // Both ids are overwritten in SetUp before any test reads them.
  EntityId page_ = scene::testing::eid(1);
  Lettered text_{scene::testing::eid(2), scene::testing::eid(3)};
};

TEST_F(RetouchRun, TheRedrawnImageIsStoredAndTheBlockIsCleanedFromIt) {
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn()});
  auto patch = retouch();
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  now_ = now_.preview(&*patch).value();

  const auto asset = now_.asset(page_, role(scene::AssetRole::kTextFree)).value();
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->media_type, "image/jpeg");
  EXPECT_EQ(asset->metadata.width, kWidth);
  EXPECT_EQ(asset->metadata.height, kHeight);
  // The areas attribute records the block that was redrawn.
  EXPECT_EQ(asset->metadata.attributes,
            (std::map<std::string, std::string>{{"areas", "[[10,10,40,20]]"}}));
  images::ImageCache cache;
  auto stored = rt_.block_on(cache.get(now_, std::string(scene::AssetRole::kTextFree), page_));
  ASSERT_TRUE(stored.has_value() && *stored);
  // A grey page's text-free image is stored grey.
  EXPECT_TRUE(std::holds_alternative<resize::Grey8>(**stored));

  // Restored from the redrawn image: no mark is left, and the cleanup layer shows the white,
  // tone-matched to the page.
  EXPECT_FALSE(now_.component<to_retouch::ToRetouch>(text_.region).value().has_value());
  const pixels::Rgba8 pixels = cleanup_pixels_of(cleanup_layers(page_).at(0));
  EXPECT_EQ(pixels.at(25, 15, 3), 255);
  // The art at (25, 15) is 115 by the art_page formula. A value above 160 shows the white from the
  // service reached the cleanup layer.
  EXPECT_GT(pixels.at(25, 15, 0), 160);  // the art there is 115
  EXPECT_TRUE(context_->take_notes().empty());
}

// The stored text-free image lists no areas, so it restores none of the region.
TEST_F(RetouchRun, WhenNoBlockComesBackThePageIsCleanedWithTheStoredTextFreeImage) {
  // A stored text-free image that covers nothing yet.
  change([&](scene::Edit& edit) {
    const auto png = encode::png_grey(art_page()).value();
    scene::AssetMetadata metadata;
    metadata.width = kWidth;
    metadata.height = kHeight;
    // An areas attribute of "[]" means no redrawn areas are recorded yet.
    metadata.attributes[std::string(clean::kAreasAttribute)] = "[]";
    EXPECT_TRUE(edit.set_asset(page_, role(scene::AssetRole::kTextFree),
                               scene::AssetInput::create(png, "image/png", metadata)));
  });
  const auto before = now_.asset(page_, role(scene::AssetRole::kTextFree)).value();
  // The poll answers with an error that reports a refund. The run still succeeds, with a
  // block_refunded note carrying the service's message.
  service_.answer("GET", "/api/v1/redraw/t1",
                  {cloud::testing::Reply::json(R"({"error":"could not redraw","refunded":true})")});
  auto patch = retouch();
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  now_ = now_.preview(&*patch).value();

  // A failed redraw leaves the stored asset exactly as it was.
  EXPECT_EQ(now_.asset(page_, role(scene::AssetRole::kTextFree)).value(), before);
  EXPECT_EQ(context_->take_notes(),
            (std::vector<service::Note>{{page_, text_.region, Reason::block_refunded,
                                         "the retouch failed: could not redraw"}}));
  // Still on the art, so still marked; the page is cleaned and lettered all the same.
  EXPECT_TRUE(now_.component<to_retouch::ToRetouch>(text_.region).value().has_value());
  EXPECT_EQ(cleanup_layers(page_).size(), 1u);
  EXPECT_TRUE(now_.component<scene::Typography>(text_.layer).value().has_value());
}

// Unlike a plain run, an emptied text mask gives no no_text note here, and the redrawn image is
// still stored.
TEST_F(RetouchRun, AnEmptyMaskDoesNotStopARetouch) {
  set_mask(page_, scene::AssetRole::kTextMask, resize::Grey8(kWidth, kHeight));
  service_.answer("GET", "/api/v1/redraw/t1", {redrawn()});
  auto patch = retouch();
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  now_ = now_.preview(&*patch).value();
  EXPECT_TRUE(now_.asset(page_, role(scene::AssetRole::kTextFree)).value().has_value());
  EXPECT_TRUE(context_->take_notes().empty());
}

// The write-back alone, over a made-up cleaning result.
class WriteBack : public CleaningStage {
 protected:
  // The stage's work is skipped: the cleaned image is a blank Rgb8 of page size with the given
  // lettering and leftover areas. It is passed through cleanup_png and write_back, and an error
  // from cleanup_png is returned as it is.
  tl::expected<scene::Patch, ErrorChain> write(const StageInput& in, clean::LetteredPage lettered,
                                               std::vector<clean::RetouchArea> left = {}) {
    auto source = std::make_shared<const resize::AnyImage>(lettered_page());
    // The mask is the text mask, the source is the lettered page, and there is no cleanup layer to
    // reuse.
    const InpaintInput prepared(text_mask(), source, std::nullopt);
    resize::Rgb8 image(kWidth, kHeight);
    clean::CleanedPage cleaned(image, {}, std::move(left), std::move(lettered), 0);
    auto png = cleanup_png(in, prepared, cleaned.image);
    if (!png) return tl::make_unexpected(std::move(png).error());
    return write_back(in, prepared, cleaned, *std::move(png), ours());
  }
  void apply(const StageInput& in, clean::LetteredPage lettered,
             std::vector<clean::RetouchArea> left = {}) {
    auto patch = write(in, std::move(lettered), std::move(left));
    ASSERT_TRUE(patch.has_value()) << patch.error().full();
    now_ = now_.preview(&*patch).value();
  }

  // A typography stamped as the stage's, in a "Lettering" font at the given size.
  static scene::Typography typography(float size) {
    scene::Typography t;
    t.origin = scene::Origin::generated(ours());
    t.preferred_font = "Lettering";
    t.size = size;
    return t;
  }
};

// Both layers get new lettering, but only the generated one takes it. The user's translation,
// typography and geometry are left alone.
TEST_F(WriteBack, TheUsersTranslationTypographyAndGeometryStayAndGeneratedOnesAreRewritten) {
  const EntityId page = add_page();
  const Lettered users = add_text(page, "MINE", false);
  const Lettered made = add_text(page, "MADE", true, 10, 22, 40, 28);
  // Set in an unstamped edit below, so this typography counts as the user's.
  const scene::Typography typed = [] {
    scene::Typography t;
    t.size = 33;
    return t;
  }();
  const scene::Geometry drawn{scene::Origin::user(), testing::box(1, 2, 3, 4)};
  change([&](scene::Edit& edit) {
    EXPECT_TRUE(edit.set(users.layer, typed));
    EXPECT_TRUE(edit.set(users.layer, drawn));
  });
  // An earlier run's lettering of the generated layer.
  change(
      [&](scene::Edit& edit) {
        EXPECT_TRUE(edit.set(made.layer, typography(10)));
        EXPECT_TRUE(edit.set(made.layer, scene::Geometry::rectangle(0, 0, 5, 5)));
      },
      ours());

  clean::LetteredPage lettered;
  lettered.layers.push_back({users.layer, typography(20), {10, 10, 40, 20}});
  lettered.layers.push_back({made.layer, typography(20), {12, 22, 38, 28}});
  lettered.texts.emplace_back(users.layer, "M I N E");
  lettered.texts.emplace_back(made.layer, "M A D E");
  apply(input(page), lettered);

  EXPECT_EQ(now_.component<scene::Translation>(users.layer).value()->text.value, "MINE");
  EXPECT_EQ(now_.component<scene::Typography>(users.layer).value()->size, 33);
  EXPECT_EQ(now_.component<scene::Geometry>(users.layer).value()->points, drawn.points);

  const auto translation = now_.component<scene::Translation>(made.layer).value();
  EXPECT_EQ(translation->text.value, "M A D E");
  // Taken over: the text keeps the translation's own stamp.
  EXPECT_EQ(translation->text.origin, scene::Origin::generated(translate::generation("m1")));
  EXPECT_EQ(now_.component<scene::Typography>(made.layer).value()->size, 20);
  const auto geometry = now_.component<scene::Geometry>(made.layer).value();
  // The box {12, 22, 38, 28} becomes a rectangle at (12, 22) with width 38 - 12 = 26 and height 28
  // - 22 = 6.
  EXPECT_EQ(geometry->points, scene::Geometry::rectangle(12, 22, 26, 6).points);
  EXPECT_EQ(geometry->origin, scene::Origin::generated(ours()));
}

// A lettered text equal to the current translation leaves the component unchanged. A layer without
// a translation is not given one.
TEST_F(WriteBack, ALayerWithoutTranslationGetsNoneAndUnchangedTextsWriteNothing) {
  const EntityId page = add_page();
  const Lettered made = add_text(page, "SAME", true);
  const Lettered bare = add_text(page, "", false, 10, 22, 40, 28);
  // The empty translation from add_text is removed, so bare has no Translation component.
  change([&](scene::Edit& edit) { EXPECT_TRUE(edit.remove<scene::Translation>(bare.layer)); });
  clean::LetteredPage lettered;
  lettered.texts.emplace_back(made.layer, "SAME");
  lettered.texts.emplace_back(bare.layer, "NEW");
  const auto before = now_.component<scene::Translation>(made.layer).value();
  apply(input(page), lettered);
  EXPECT_EQ(now_.component<scene::Translation>(made.layer).value(), before);
  EXPECT_FALSE(now_.component<scene::Translation>(bare.layer).value().has_value());
}

// All four earlier marks are stamped as the stage's. Inside the scope 0, 0, 40, 20, a mark is
// added, moved, kept or removed to match the cleaner's areas. The mark at 50, 30, 58, 38 lies
// outside the scope and stays.
TEST_F(WriteBack, ToRetouchMarksFollowTheCleanersAreasInScope) {
  const EntityId page = add_page();
  const EntityId fresh = add_text(page, "A", true, 2, 2, 8, 8).region;
  const EntityId moved = add_text(page, "B", true, 10, 2, 16, 8).region;
  const EntityId kept = add_text(page, "C", true, 18, 2, 24, 8).region;
  const EntityId gone = add_text(page, "D", true, 26, 2, 32, 8).region;
  const EntityId outside = add_text(page, "E", true, 50, 30, 58, 38).region;
  const auto mark = [](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    to_retouch::ToRetouch m;
    m.left = x0;
    m.top = y0;
    m.right = x1;
    m.bottom = y1;
    return m;
  };
  change(
      [&](scene::Edit& edit) {
        EXPECT_TRUE(edit.set(moved, mark(10, 2, 16, 8)));
        EXPECT_TRUE(edit.set(kept, mark(18, 2, 24, 8)));
        EXPECT_TRUE(edit.set(gone, mark(26, 2, 32, 8)));
        EXPECT_TRUE(edit.set(outside, mark(50, 30, 58, 38)));
      },
      ours());
  const auto kept_before = now_.component<to_retouch::ToRetouch>(kept).value();

  StageInput in = input(page);
  in.region = scope::Bounds(0, 0, 40, 20);
  // fresh has no mark yet, moved gets a larger box, kept gets its own box back, and gone has no
  // area at all.
  apply(in, {}, {{fresh, {2, 2, 8, 8}}, {moved, {9, 1, 17, 9}}, {kept, {18, 2, 24, 8}}});

  const auto read = [&](const EntityId& region) {
    return now_.component<to_retouch::ToRetouch>(region).value();
  };
  ASSERT_TRUE(read(fresh).has_value());
  EXPECT_EQ(read(fresh)->right, 8u);
  EXPECT_EQ(read(fresh)->origin, scene::Origin::generated(ours()));
  ASSERT_TRUE(read(moved).has_value());
  EXPECT_EQ(std::vector<std::uint32_t>(
                {read(moved)->left, read(moved)->top, read(moved)->right, read(moved)->bottom}),
            std::vector<std::uint32_t>({9, 1, 17, 9}));
  // An equal area leaves the component as it was, with no rewrite.
  EXPECT_EQ(read(kept), kept_before);
  EXPECT_FALSE(read(gone).has_value());
  EXPECT_TRUE(read(outside).has_value());
}

TEST_F(WriteBack, ACleanedPageOfAnotherSizeIsRefused) {
  const EntityId page = add_page();
  const StageInput in = input(page);
  auto source = std::make_shared<const resize::AnyImage>(lettered_page());
  const InpaintInput prepared(text_mask(), source, std::nullopt);
  // The cleaned image is one column narrower than the page, so encoding is refused before any
  // write-back.
  auto png = cleanup_png(in, prepared, resize::Rgb8(kWidth - 1, kHeight));
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().message(),
            fmt::format("inpainted image dimensions do not match page {}", page.to_string()));
}

}  // namespace
}  // namespace tovana::pipeline::stages::inpainting
