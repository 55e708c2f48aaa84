/*
 * Checks the font preview path. preview_sample turns user text into the string to draw: it
 * collapses white space, and when nothing visible is left it uses the family name instead.
 * preview_size and preview_width scale a probe layout to a 96-pixel band. Fonts::preview is
 * awaited on a small runtime and yields a scene and a width. The fixture builds Fonts over the
 * built-in set, and a factory lambda makes every FontSystem it creates use the fixture's private
 * fonts.
 */
#include "renderer/text/previews.hpp"

#include "renderer/fonts/fonts.hpp"
#include "renderer/tests/font_fixture.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

TEST(PreviewSample, CollapsesWhiteSpaceAndFallsBackToTheFamily) {
  struct Case {
    const char* text;
    const char* sample;
  };
  // Inner runs of spaces, tabs and newlines become one space and the ends are trimmed, so "  Hello
  // \t  world\n " gives "Hello world". Both an empty text and an all-space text give the family
  // name.
  for (auto c : {Case{"Hello world", "Hello world"}, Case{"  Hello \t  world\n ", "Hello world"},
                 Case{"   ", "Comic Neue"}, Case{"", "Comic Neue"}}) {
    EXPECT_EQ(preview_sample(c.text, "Comic Neue"), c.sample) << '"' << c.text << '"';
  }
}

TEST(PreviewScale, ScalesTheProbeLayoutToNinetySixPixels) {
  // The expected sizes all equal 2304 divided by the probe height: 2304 / 30 = 76.8 and 2304 / 96
  // = 24. A probe height below 1 is treated as 1, so the result never divides by zero.
  EXPECT_FLOAT_EQ(preview_size(30), 76.8f);
  EXPECT_FLOAT_EQ(preview_size(96), 24);
  EXPECT_FLOAT_EQ(preview_size(0), 2304);  // a height below 1 counts as 1
  EXPECT_FLOAT_EQ(preview_size(0.5f), 2304);
  // Widths round up to a whole pixel, 312.2 to 313, and are never below 1.
  EXPECT_EQ(preview_width(312.2f), 313u);
  EXPECT_EQ(preview_width(312), 312u);
  EXPECT_EQ(preview_width(0), 1u);
  EXPECT_EQ(preview_width(0.2f), 1u);
}

// Two workers, two compute threads and one blocking thread are enough to drive block_on in these
// tests.
runtime::RuntimeOptions small() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 2;
  o.max_blocking_threads = 1;
  return o;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = installed_.factory();
    // The factory is copied into the lambda, so each FontSystem that Fonts builds for a set and
    // folder resolves installed fonts through installed_.
    fonts_ = Fonts::with_set(
        FontSet::builtin(), std::nullopt,
        [factory](std::shared_ptr<const FontSet> set, std::optional<std::filesystem::path> folder) {
          return FontSystem::with_set(std::move(set), std::move(folder), factory);
        });
  }
  // Members are destroyed in reverse order: fonts_ goes first, then installed_, and the runtime
  // last.
  runtime::Runtime rt_{small()};
  testing::PrivateFonts installed_;
  std::shared_ptr<Fonts> fonts_;
};

// Counts the Fill items in a scene and requires each one to be opaque black with transform element
// 3 equal to -1. Items of other kinds are neither counted nor checked.
std::size_t fills(const rasterizer::vector::Scene& scene) {
  std::size_t n = 0;
  for (const auto& item : scene.items()) {
    if (item.kind == rasterizer::vector::Scene::Kind::Fill) {
      ++n;
      EXPECT_EQ(item.color, (rasterizer::vector::Color{0, 0, 0, 1}));
      EXPECT_EQ(item.transform[3], -1);
    }
  }
  return n;
}

TEST_F(PreviewTest, DrawsTheSampleNinetySixPixelsHigh) {
  // block_on waits for the asynchronous preview. The text collapses to "Hi there", which has seven
  // letters.
  auto preview = rt_.block_on(fonts_->preview("Comic Neue", "  Hi   there "));
  ASSERT_TRUE(preview) << preview.error().full_text();
  // Seven letters with ink; the space draws nothing.
  EXPECT_EQ(fills(preview->scene), 7u);
  EXPECT_GT(preview->width, 96u);

  // Every fill lies within the 96-pixel band.
  for (const auto& item : preview->scene.items()) {
    EXPECT_GE(item.transform[5], 0);
    EXPECT_LE(item.transform[5], 96);
  }
}

TEST_F(PreviewTest, ABlankSamplePreviewsTheFamilyName) {
  auto blank = rt_.block_on(fonts_->preview("Comic Neue", "   "));
  auto named = rt_.block_on(fonts_->preview("Comic Neue", "Comic Neue"));
  ASSERT_TRUE(blank && named);
  EXPECT_EQ(fills(blank->scene), fills(named->scene));
  EXPECT_EQ(blank->width, named->width);
}

TEST_F(PreviewTest, KanaInALatinFamilyIsDrawnWithTheFallbackFaces) {
  auto preview = rt_.block_on(fonts_->preview("Comic Neue", "かな"));
  ASSERT_TRUE(preview) << preview.error().full_text();
  // Comic Neue lacks kana, yet each of the two characters still produces one fill.
  EXPECT_EQ(fills(preview->scene), 2u);
}

TEST_F(PreviewTest, AnUnknownFamilyFails) {
  auto preview = rt_.block_on(fonts_->preview("Nowhere Grotesk", "Hi"));
  ASSERT_FALSE(preview);
  // The error text names the requested family in quotes.
  EXPECT_EQ(preview.error().text(), "no font found for family \"Nowhere Grotesk\"");
}

}  // namespace
}  // namespace tovana::renderer
