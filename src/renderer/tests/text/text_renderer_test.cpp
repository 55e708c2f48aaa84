/*
 * Exercises the text renderer's render_descriptor through a fixture that prepares fonts before
 * each test, then checks the two resolve helpers as plain tables. SetUp builds a Fonts registry
 * over the builtin font set, using the font factory from the fixture's PrivateFonts, and blocks on
 * the runtime until Comic Neue is prepared. box() builds a descriptor, render() calls
 * render_descriptor and turns an error into a test failure, and runs() and diagnostic() read glyph
 * runs and diagnostics out of the resulting TextNodeParts. The tests cover empty areas, stroke
 * passes, block placement, auto-fit limits, fallback and missing faces, sharing and subsetting of
 * font resources, line spacing on overflow and fullwidth punctuation. Subsetting is checked twice:
 * against harfbuzz glyph extents of the original face, and by comparing rasterized pixels with
 * those drawn from the whole face.
 */
#include "renderer/text/text_renderer.hpp"

#include "rasterizer/frame.hpp"
#include "rasterizer/native.hpp"
#include "renderer/fonts/compiled_faces.hpp"
#include "renderer/tests/font_fixture.hpp"
#include "renderer/text/glyph_outlines.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <hb.h>

#include <map>
#include <set>

namespace tovana::renderer::text_renderer_test {
namespace {

using rasterizer::PreparedGlyphRun;

// Runtime options for the fixture's rt_, which SetUp blocks on while fonts are prepared.
runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 1;
  return o;
}

class TextRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures the factory by value, so each FontSystem built for a font set and
    // optional folder uses the fixture's PrivateFonts factory.
    auto factory = installed_.factory();
    fonts_ = Fonts::with_set(
        FontSet::builtin(), std::nullopt,
        [factory](std::shared_ptr<const FontSet> set, std::optional<std::filesystem::path> folder) {
          return FontSystem::with_set(std::move(set), std::move(folder), factory);
        });
    // Blocks until Comic Neue is prepared, so render calls in the tests find the default family
    // ready.
    rt_.block_on(fonts_->prepare({FontRequest{"Comic Neue", std::nullopt, std::nullopt}}));
  }

  // Defaults to a 300 by 200 auto-fit box in Comic Neue, English, with alignment 1, which
  // BlocksArePlacedInTheirArea shows centres the block in both directions.
  TextNodeDescriptor box(std::string text, float width = 300, float height = 200) const {
    TextNodeDescriptor d(entity_);
    d.text = std::move(text);
    d.font_family = "Comic Neue";
    d.language = "en";
    d.box_width = width;
    d.box_height = height;
    d.auto_fit = true;
    d.alignment = 1;
    return d;
  }

  TextNodeParts render(const TextNodeDescriptor& d,
                       const FaceSubsetter& subsetter = harfbuzz_subset) {
    // On error, EXPECT_TRUE records the error's full text and an empty TextNodeParts is returned,
    // so the test fails but keeps running.
    auto out = TextRenderer::render_descriptor(d, *fonts_, subsetter);
    EXPECT_TRUE(out) << out.error().full_text();
    return out ? std::move(*out) : TextNodeParts{};
  }

  // Keeps only the PreparedGlyphRun commands, in scene order; the pointers point into parts, so
  // parts must outlive the returned vector.
  static std::vector<const PreparedGlyphRun*> runs(const TextNodeParts& parts) {
    std::vector<const PreparedGlyphRun*> out;
    for (const auto& c : parts.scene->commands) {
      if (const auto* r = std::get_if<PreparedGlyphRun>(&c)) out.push_back(r);
    }
    return out;
  }

  // Returns the first diagnostic whose data holds a T, or nullptr if none does.
  template <class T>
  static const T* diagnostic(const TextNodeParts& parts) {
    for (const auto& d : parts.diagnostics) {
      if (const auto* v = std::get_if<T>(&d.data)) return v;
    }
    return nullptr;
  }

  runtime::Runtime rt_{small()};
  testing::PrivateFonts installed_;
  std::shared_ptr<Fonts> fonts_;
  // A fresh entity id per fixture instance; tests compare diagnostic entities and error messages
  // against it.
  scene::EntityId entity_ = scene::EntityId::create();
};

TEST_F(TextRendererTest, AnEmptyAreaIsAnError) {
  // A zero width leaves no layout area, which render_descriptor reports as InvalidInput naming the
  // entity.
  auto d = box("Hello", 0, 100);
  auto out = TextRenderer::render_descriptor(d, *fonts_);
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<Error::InvalidInput>());
  EXPECT_EQ(out.error().get<Error::InvalidInput>()->message,
            "no layout area for entity " + entity_.to_string());

  // Margins of 12 around an outline leave nothing of a box 20 wide.
  d = box("Hello", 20, 100);
  d.outline = std::vector<bubble::Point>{{0, 0}, {20, 0}, {20, 100}, {0, 100}};
  // Left and right margins of 12 each take 24 from a width of 20, leaving -4.
  d.margin_top = d.margin_right = d.margin_bottom = d.margin_left = 12;
  EXPECT_FALSE(TextRenderer::render_descriptor(d, *fonts_));
}

TEST_F(TextRendererTest, AStrokeColourWithoutWidthOutlinesByEmboldening) {
  // Each pair is a font size and the embolden width expected for it: 2 at size 30 and 3 at size
  // 36.
  for (const auto& [size, width] : {std::pair{30.0f, 2.0f}, std::pair{36.0f, 3.0f}}) {
    auto d = box("Hey you");
    d.auto_fit = false;
    d.size = size;
    d.stroke_color = rasterizer::Rgba{255, 255, 255, 255};
    const auto parts = render(d);
    const auto all = runs(parts);
    // The run count must be even, because the outline pass repeats every fill run.
    ASSERT_EQ(all.size() % 2, 0u);
    ASSERT_FALSE(all.empty());
    // The outline pass comes first, unhinted and emboldened by the width; then the fill.
    const auto half = all.size() / 2;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool outline = i < half;
      EXPECT_EQ(all[i]->hint, !outline);
      EXPECT_EQ(all[i]->embolden, (std::array<float, 2>{outline ? width : 0, outline ? width : 0}));
      EXPECT_EQ(all[i]->color, outline ? *d.stroke_color : d.color);
      EXPECT_EQ(all[i]->font_size, size);
    }
    // The first outline run and the first fill run carry identical glyphs, so the two passes draw
    // the same shapes.
    EXPECT_EQ(all[0]->glyphs, all[half]->glyphs);
  }

  // A transparent or zero-width stroke draws the fill alone.
  auto clear = box("Hey you");
  // Alpha 0 with width 4: every run is hinted, so no unhinted outline pass was emitted.
  clear.stroke = TextStroke{{0, 0, 0, 0}, 4};
  const auto clear_parts = render(clear);
  for (const auto* r : runs(clear_parts))
    EXPECT_TRUE(r->hint);
  auto thin = box("Hey you");
  // Opaque colour with width 0 behaves the same way.
  thin.stroke = TextStroke{{0, 0, 0, 255}, 0};
  const auto thin_parts = render(thin);
  for (const auto* r : runs(thin_parts))
    EXPECT_TRUE(r->hint);

  // A stroke with a width grows the node's bounds by it.
  auto thick = box("Hey you");
  thick.stroke = TextStroke{{255, 255, 255, 255}, 5};
  const auto parts = render(thick);
  // A width of 5 widens each side by 5: width plus 10, with x shifted left by 5.
  EXPECT_FLOAT_EQ(parts.local_bounds.width, parts.metadata.first_rect.width + 10);
  EXPECT_FLOAT_EQ(parts.local_bounds.x, parts.metadata.first_rect.x - 5);
}

TEST_F(TextRendererTest, BlocksArePlacedInTheirArea) {
  auto horizontal = box("Hi", 200, 300);
  horizontal.auto_fit = false;
  horizontal.size = 20;
  const auto h = render(horizontal);
  const auto& r = h.metadata.first_rect;
  // Alignment 1 centres the block: in a 200 by 300 area, x is (200 minus width) / 2 and y is (300
  // minus height) / 2.
  EXPECT_FLOAT_EQ(r.x, (200 - r.width) / 2);
  EXPECT_FLOAT_EQ(r.y, (300 - r.height) / 2);
  // second_rect is the whole layout area, while first_rect is the block itself.
  EXPECT_EQ(h.metadata.second_rect, (rasterizer::Rect{0, 0, 200, 300}));
  EXPECT_EQ(h.metadata.font_size, 20);
  ASSERT_FALSE(h.metadata.face_names.empty());
  EXPECT_EQ(h.metadata.face_names.front(), "ComicNeue-Regular");
  // The run's transform is a pure translation to the block's top-left corner.
  EXPECT_EQ(runs(h).front()->transform, (rasterizer::Affine{1, 0, 0, 1, r.x, r.y}));

  auto vertical = box("縦書き", 200, 300);
  vertical.font_family = "Source Han Sans CN";
  vertical.vertical = true;
  vertical.auto_fit = false;
  vertical.size = 20;
  vertical.alignment = 0;
  // Vertical text with alignment 0 starts at the top of the area.
  EXPECT_FLOAT_EQ(render(vertical).metadata.first_rect.y, 0);
  vertical.alignment = 2;
  const auto bottom = render(vertical).metadata.first_rect;
  // Alignment 2 puts the block's bottom edge on the area's 300 height.
  EXPECT_FLOAT_EQ(bottom.y + bottom.height, 300);

  // Point text sits at the area's corner and has no line-length limit.
  auto point = box("A rather long line of point text", 50, 50);
  point.point_text = true;
  point.size = 20;
  const auto p = render(point);
  EXPECT_EQ(p.metadata.first_rect.x, 0);
  EXPECT_EQ(p.metadata.first_rect.y, 0);
  // A block wider than 200 in a 50-wide area shows the line was never wrapped, and no Overflow is
  // raised.
  EXPECT_GT(p.metadata.first_rect.width, 200);
  EXPECT_EQ(p.metadata.second_rect, p.metadata.first_rect);
  EXPECT_EQ(diagnostic<RenderDiagnostic::Overflow>(p), nullptr);
}

TEST_F(TextRendererTest, AutoFitStartsAtTheLargerSideAndOverflowsBelowTheMinimum) {
  const auto fitted = render(box("Hello there, how are you today?", 300, 200));
  // Auto-fit never goes above 300, the larger side of the 300 by 200 box.
  EXPECT_LE(fitted.metadata.font_size, 300);
  EXPECT_GT(fitted.metadata.font_size, 20);
  EXPECT_TRUE(fitted.diagnostics.empty());

  // A 3 by 3 box forces the size to 3, below the minimum of 4, and the text still does not fit.
  const auto tiny = render(box("Much too much text for this box", 3, 3));
  EXPECT_FLOAT_EQ(tiny.metadata.font_size, 3);  // min(4, the larger side)
  const auto* below = diagnostic<RenderDiagnostic::BelowMinimumSize>(tiny);
  ASSERT_NE(below, nullptr);
  EXPECT_FLOAT_EQ(below->size, 3);
  EXPECT_FLOAT_EQ(below->minimum, 4);
  const auto* overflow = diagnostic<RenderDiagnostic::Overflow>(tiny);
  ASSERT_NE(overflow, nullptr);
  // The overflow names the whole 3 by 3 area and the size it gave up at.
  EXPECT_EQ(overflow->area, (rasterizer::Rect{0, 0, 3, 3}));
  EXPECT_FLOAT_EQ(overflow->font_size, 3);
  // Below the minimum comes before overflow.
  EXPECT_EQ(tiny.diagnostics.front().kind(), RenderDiagnostic::Kind::kBelowMinimumSize);
  EXPECT_EQ(tiny.diagnostics.back().kind(), RenderDiagnostic::Kind::kOverflow);
  EXPECT_EQ(tiny.diagnostics.back().entity, entity_);
}

TEST_F(TextRendererTest, FallbackCharactersAndMissingFamilies) {
  auto plain = box("Hello");
  plain.fallback_fonts = {"DejaVu Sans"};
  // Text the primary face can draw needs no fallback and raises no diagnostic.
  EXPECT_TRUE(render(plain).diagnostics.empty());

  auto marked = box("Done \u2713 and \u2713 again \u2192");
  marked.fallback_fonts = {"DejaVu Sans"};
  const auto parts = render(marked);
  const auto* fallback = diagnostic<RenderDiagnostic::FallbackCharacters>(parts);
  ASSERT_NE(fallback, nullptr);
  // Two check marks and one arrow are listed once each, in order of first appearance.
  EXPECT_EQ(fallback->characters, "\u2713\u2192");
  EXPECT_EQ(fallback->face, "DejaVuSans");
  // Each face's stretch is a run of its own.
  std::set<std::string> fonts;
  for (const auto* r : runs(parts))
    fonts.insert(r->font.to_string());
  // Comic Neue and the fallback face each get their own runs and their own resource.
  EXPECT_EQ(fonts.size(), 2u);
  EXPECT_EQ(parts.resources->size(), 2u);

  auto missing = box("Hello");
  missing.font_family = "Nowhere Grotesk";
  const auto m = render(missing);
  const auto* font = diagnostic<RenderDiagnostic::MissingFont>(m);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->requested, "Nowhere Grotesk");
  EXPECT_FALSE(font->used.empty());
  // A missing family still renders with some other face, and the diagnostic names both the
  // requested and the used face.
  EXPECT_NE(font->used, "Nowhere Grotesk");
}

TEST_F(TextRendererTest, SmallFacesAreSharedWholeBetweenNodes) {
  const auto a = render(box("First"));
  const auto b = render(box("Second node"));
  // Each node gets exactly one resource, whatever text it holds.
  ASSERT_EQ(a.resources->size(), 1u);
  ASSERT_EQ(b.resources->size(), 1u);
  EXPECT_EQ(a.resources->front().id(), b.resources->front().id());
  // Both nodes reference the same bytes rather than separate copies.
  EXPECT_TRUE(a.resources->front().bytes().shares_with(b.resources->front().bytes()));
  EXPECT_EQ(a.resources->front().id(),
            rasterizer::ResourceId::for_font(compiled_face("ComicNeue-Regular.ttf")->bytes));
  for (const auto* r : runs(a))
    EXPECT_EQ(r->font, a.resources->front().id());
}

// Outline boxes of a glyph in a face at index 0 of some bytes, to compare glyphs across files.
hb_glyph_extents_t extents_of(std::span<const std::uint8_t> bytes, unsigned index,
                              std::uint32_t glyph) {
  // HB_MEMORY_MODE_READONLY makes harfbuzz read the caller's bytes in place, so they must stay
  // alive until the blob is destroyed below.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, index);
  hb_font_t* font = hb_font_create(face);
  hb_glyph_extents_t e{};
  hb_font_get_glyph_extents(font, glyph, &e);
  // Destroyed in reverse order of creation: font, then face, then blob.
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return e;
}

TEST_F(TextRendererTest, ALargeFaceOnTwoLinesBecomesOneRenumberedSubset) {
  auto d = box("漢字の本\n字の漢", 400, 300);
  d.font_family = "Source Han Sans CN";
  d.language = "ja";
  d.auto_fit = false;
  d.size = 40;
  std::vector<std::uint32_t> asked;
  // A recording subsetter: it stores the glyph ids it was asked for, then hands them to
  // harfbuzz_subset.
  const auto parts = render(d, [&](const Font& face, std::span<const std::uint32_t> glyphs) {
    asked.assign(glyphs.begin(), glyphs.end());
    return harfbuzz_subset(face, glyphs);
  });
  const auto original = compiled_face("SourceHanSansCN-Bold.otf");
  // Guards the premise: the face is at least kSubsetThreshold, so the renderer takes its
  // subsetting path.
  ASSERT_GE(original->bytes.size(), text_renderer::kSubsetThreshold);

  ASSERT_EQ(parts.resources->size(), 1u);
  const auto& subset = parts.resources->front();
  EXPECT_LT(subset.bytes().size(), 100'000u);
  // The subset's id is hashed from the subset bytes, so it differs from the whole face's id.
  EXPECT_EQ(subset.id(), rasterizer::ResourceId::for_font(subset.bytes().span()));
  ASSERT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  // Seven characters on two lines collapse to four distinct glyphs, asked once each and in
  // ascending order.
  ASSERT_EQ(asked.size(), 4u);  // 漢, 字, の and 本; the line break draws nothing

  const auto all = runs(parts);
  std::set<float> baselines;
  for (const auto* r : all) {
    EXPECT_EQ(r->font, subset.id());
    EXPECT_EQ(r->font_index, 0u);
    for (const auto& g : r->glyphs) {
      baselines.insert(g.y);
      // New ids run from 1 to 4, so no id in a run may exceed the number of glyphs asked.
      EXPECT_LE(g.id, asked.size());
    }
  }
  // Two distinct baselines mean both lines were drawn from the single subset resource.
  EXPECT_EQ(baselines.size(), 2u);  // both lines name the one subset

  // Each renumbered glyph draws what its old id drew: the new ids follow the old ascending.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto before = extents_of(original->bytes, original->face_index, asked[i]);
    const auto after = extents_of(subset.bytes().span(), 0, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(before.width, after.width) << i;
    EXPECT_EQ(before.height, after.height) << i;
    EXPECT_EQ(before.x_bearing, after.x_bearing) << i;
  }
}

// The node drawn alone on a transparent frame of the given size.
std::vector<std::uint8_t> pixels_of(const TextNodeParts& parts, std::uint32_t width,
                                    std::uint32_t height) {
  // Builds a single vector layer whose quad and bounds cover the whole frame, holding the node's
  // scene and a copy of its resources.
  rasterizer::PreparedFrameBundle bundle;
  bundle.frame.width = width;
  bundle.frame.height = height;
  rasterizer::PreparedLayer layer;
  const auto w = static_cast<double>(width), h = static_cast<double>(height);
  layer.geometry = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  layer.bounds = {0, 0, static_cast<float>(width), static_cast<float>(height)};
  layer.local_bounds = parts.local_bounds;
  layer.kind = rasterizer::PreparedLayerKind::Vector;
  layer.content = *parts.scene;
  bundle.frame.layers.push_back(layer);
  bundle.resources = *parts.resources;
  auto frame = rasterizer::frame::into_frame_with_raster_sources(bundle, nullptr);
  EXPECT_TRUE(frame) << frame.error().message();
  // The rasterizer gets harfbuzz glyph outlines, a default GPU instance and a lookup that returns
  // no string for any name.
  auto r = rasterizer::native::Rasterizer::create(
      harfbuzz_glyph_outlines(), rasterizer::gpu::Instance(),
      [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_TRUE(r) << r.error().message();
  // An empty vector is returned when either step failed; the EXPECTs above have already reported
  // why.
  if (!frame || !r) return {};
  auto raster = (*r)->rasterize(*frame, 1, 0);
  EXPECT_TRUE(raster) << raster.error().message();
  // The tests read four bytes per pixel from the result, as the size check in
  // ASubsetDrawsWhatTheWholeFaceDraws expects.
  return raster ? raster->image.pixels : std::vector<std::uint8_t>{};
}

TEST_F(TextRendererTest, ASubsetDrawsWhatTheWholeFaceDraws) {
  auto d = box("漢字の本\n字の漢", 200, 120);
  d.font_family = "Source Han Sans CN";
  d.auto_fit = false;
  d.size = 40;
  // The stroke adds an outline pass, so both passes are compared between subset and whole face.
  d.stroke = TextStroke{{255, 0, 0, 255}, 2};
  const auto subset = render(d);
  const auto whole = render(
      d, [](const Font&, std::span<const std::uint32_t>) { return std::optional<FaceSubset>(); });
  // Different resource ids confirm that one render really used a subset and the other the whole
  // face.
  ASSERT_NE(subset.resources->front().id(), whole.resources->front().id());
  const auto a = pixels_of(subset, 200, 120);
  const auto b = pixels_of(whole, 200, 120);
  ASSERT_EQ(a.size(), 200u * 120 * 4);
  EXPECT_EQ(a, b);
  std::size_t inked = 0;
  for (std::size_t i = 3; i < a.size(); i += 4)
    inked += a[i] != 0;
  EXPECT_GT(inked, 1000u);
}

TEST_F(TextRendererTest, AFailedSubsetFallsBackToTheWholeFont) {
  auto d = box("漢字", 200, 200);
  d.font_family = "Source Han Sans CN";
  d.auto_fit = false;
  d.size = 40;
  const auto original = compiled_face("SourceHanSansCN-Bold.otf");
  const auto whole = rasterizer::ResourceId::for_font(original->bytes);

  // Fails outright by returning no subset.
  const FaceSubsetter failing = [](const Font&, std::span<const std::uint32_t>) {
    return std::optional<FaceSubset>();
  };
  // Returns four bytes that are not a font and maps every glyph to 1; this must also fall back.
  const FaceSubsetter unreadable = [](const Font&, std::span<const std::uint32_t> glyphs) {
    FaceSubset s;
    s.bytes = {1, 2, 3, 4};
    for (auto g : glyphs)
      s.new_ids[g] = 1;
    return std::optional<FaceSubset>(s);
  };
  const auto reference = render(d);  // subset: the glyph ids change
  for (const auto& subsetter : {failing, unreadable}) {
    const auto parts = render(d, subsetter);
    ASSERT_EQ(parts.resources->size(), 1u);
    // Both fallbacks give one resource whose id is that of the original face's bytes.
    EXPECT_EQ(parts.resources->front().id(), whole);
    const auto all = runs(parts);
    ASSERT_FALSE(all.empty());
    for (const auto* r : all) {
      EXPECT_EQ(r->font, whole);
      // The runs use the original face index and keep the shaper's glyph ids, all above 1000 for
      // these ideographs.
      EXPECT_EQ(r->font_index, original->face_index);
      for (const auto& g : r->glyphs)
        EXPECT_GT(g.id, 1000u);  // the face's own ids for two ideographs
    }
  }
  // The default subsetter does produce a different id, so the fallback checks above are
  // meaningful.
  EXPECT_NE(reference.resources->front().id(), whole);
}

TEST_F(TextRendererTest, AnOverflowingBalloonShowsSeparateLines) {
  auto d = box("This text is far too long to fit inside the small balloon it was given", 120, 80);
  // A diamond whose widest point is at mid-height, 120 wide and 80 tall, far too small for the
  // text at size 30.
  d.outline = std::vector<bubble::Point>{{0, 40}, {60, 0}, {120, 40}, {60, 80}};
  d.auto_fit = false;
  d.size = 30;
  d.line_height = 1.2f;
  const auto parts = render(d);
  ASSERT_NE(diagnostic<RenderDiagnostic::Overflow>(parts), nullptr);
  std::set<float> baselines;
  for (const auto* r : runs(parts)) {
    for (const auto& g : r->glyphs)
      baselines.insert(g.y);
  }
  // More than three lines are drawn even though the text overflows.
  ASSERT_GT(baselines.size(), 3u);
  float previous = *baselines.begin();
  for (auto it = std::next(baselines.begin()); it != baselines.end(); ++it) {
    // Lines stay evenly spaced, never overlapping: size 30 times line_height 1.2 gives 36 between
    // consecutive baselines.
    EXPECT_NEAR(*it - previous, 36, 1e-3);
    previous = *it;
  }
}

TEST_F(TextRendererTest, JapaneseTextSetsItsMarksFullwidthAndKoreanDoesNot) {
  // Returns the glyph ids of every run for the text and language, shaped with Source Han Sans CN
  // at size 30.
  const auto ids = [&](std::string text, std::optional<std::string> language) {
    auto d = box(std::move(text), 400, 100);
    d.font_family = "Source Han Sans CN";
    d.language = std::move(language);
    d.auto_fit = false;
    d.size = 30;
    // The whole face keeps the shaper's glyph ids.
    const auto parts = render(d, [](const Font&, std::span<const std::uint32_t>) {
      return std::optional<FaceSubset>();
    });
    std::vector<std::uint32_t> out;
    for (const auto* r : runs(parts)) {
      for (const auto& g : r->glyphs)
        out.push_back(g.id);
    }
    return out;
  };
  // Decided by the script of the text, or else by the language.
  EXPECT_EQ(ids("\u3059\u3054\u3044!?", std::nullopt),
            ids("\u3059\u3054\u3044\uFF01\uFF1F", std::nullopt));
  // Latin text tagged zh-Hans also gets the fullwidth forms, through its language.
  EXPECT_EQ(ids("OK!?", "zh-Hans"), ids("OK\uFF01\uFF1F", "zh-Hans"));
  // Hangul text and English-tagged Latin keep the proportional marks.
  EXPECT_NE(ids("\uB300\uBC15!?", std::nullopt),
            ids("\uB300\uBC15\uFF01\uFF1F", std::nullopt));
  EXPECT_NE(ids("OK!?", "en"), ids("OK\uFF01\uFF1F", "en"));
}

TEST(ResolveWritingMode, Cases) {
  using text_renderer::resolve_writing_mode;
  using WM = scene::WritingMode;
  const rasterizer::Rect tall{0, 0, 100, 300};
  const rasterizer::Rect square{0, 0, 100, 100};
  // Latin in a tall area stays horizontal; Japanese in a tall area turns vertical, and in a square
  // area stays horizontal.
  EXPECT_EQ(resolve_writing_mode("Hello", tall, nullptr, nullptr), WM::Horizontal);
  EXPECT_EQ(resolve_writing_mode("こんにちは", tall, nullptr, nullptr), WM::Vertical);
  EXPECT_EQ(resolve_writing_mode("こんにちは", square, nullptr, nullptr), WM::Horizontal);
  scene::OcrAnalysis ocr;
  ocr.direction = scene::TextDirection::Horizontal;
  // An OCR direction outranks the area's shape for Japanese text.
  EXPECT_EQ(resolve_writing_mode("こんにちは", tall, nullptr, &ocr), WM::Horizontal);
  ocr.direction = scene::TextDirection::Vertical;
  EXPECT_EQ(resolve_writing_mode("こんにちは", square, nullptr, &ocr), WM::Vertical);
  // A vertical OCR direction does not turn Latin text vertical.
  EXPECT_EQ(resolve_writing_mode("Hello", square, nullptr, &ocr), WM::Horizontal);
  scene::Typography typography;
  typography.writing_mode = WM::Vertical;
  // A writing mode in typography is followed even for Latin text in a square area.
  EXPECT_EQ(resolve_writing_mode("Hello", square, &typography, nullptr), WM::Vertical);
}

TEST(ResolveAlignment, Table) {
  using text_renderer::resolve_alignment;
  // {vertical, horizontal left-to-right, horizontal right-to-left} for start, centre, end,
  // justify and no typography.
  const std::uint8_t want[5][3] = {{0, 0, 2}, {1, 1, 1}, {2, 2, 0}, {3, 3, 3}, {0, 1, 1}};
  for (std::uint8_t a = 0; a < 5; ++a) {
    // The second argument selects vertical text, for which the third argument, right-to-left,
    // makes no difference.
    EXPECT_EQ(resolve_alignment(a, true, false), want[a][0]) << int(a);
    EXPECT_EQ(resolve_alignment(a, true, true), want[a][0]) << int(a);
    EXPECT_EQ(resolve_alignment(a, false, false), want[a][1]) << int(a);
    // For right-to-left horizontal text, start and end swap: alignment 0 resolves to 2 and
    // alignment 2 resolves to 0.
    EXPECT_EQ(resolve_alignment(a, false, true), want[a][2]) << int(a);
  }
}

}  // namespace
}  // namespace tovana::renderer::text_renderer_test
