/*
 * Checks shape::shape_script_runs and push_font_run, which cut text into runs by script and by
 * face and fall back per cluster to later faces. It also checks the script helpers that choose the
 * shaper's script and direction. The suite loads four faces once from a FontSystem over the
 * built-in set plus the fixture's private fonts, and deletes them in TearDownTestSuite before the
 * system and the fixture. Clusters are byte offsets into the text, so runs are identified by the
 * cluster of their first glyph. A handmade font with no head table shows how a shaping failure is
 * reported.
 */
#include "renderer/text/shape.hpp"

#include "renderer/fonts/font_system.hpp"
#include "renderer/fonts/script.hpp"
#include "renderer/tests/font_fixture.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

using shape::ShapedRun;
using shape::ShapeOptions;

class ShapeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new testing::PrivateFonts();
    system_ =
        FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_->factory()).release();
    // Copies the Font that query_family returns for a family; the dereference requires that the
    // family was found.
    auto font = [](const char* name) { return new Font(*system_->query_family(name)); };
    playpen_ = font("Playpen Sans");
    comic_ = font("Comic Neue");
    cn_ = font("Source Han Sans CN");
    // DejaVu Sans is enabled through use_installed before it is queried, since it comes from the
    // installed fixture fonts.
    ASSERT_TRUE(system_->use_installed("DejaVu Sans"));
    dejavu_ = font("DejaVu Sans");
  }
  static void TearDownTestSuite() {
    for (Font* f : {playpen_, comic_, cn_, dejavu_})
      delete f;
    delete system_;
    delete installed_;
  }

  // On failure this records a non-fatal expectation and returns no runs, so the test continues and
  // fails on its own size checks.
  static std::vector<ShapedRun> shape(std::string_view text, std::vector<const Font*> faces,
                                      ShapeOptions options = {}) {
    auto runs = shape::shape_script_runs(text, faces, options);
    EXPECT_TRUE(runs) << runs.error().full_text();
    return runs ? *runs : std::vector<ShapedRun>{};
  }

  static testing::PrivateFonts* installed_;
  static FontSystem* system_;
  static Font *playpen_, *comic_, *cn_, *dejavu_;
};
// Static members are defined once here and filled in SetUpTestSuite.
testing::PrivateFonts* ShapeTest::installed_ = nullptr;
FontSystem* ShapeTest::system_ = nullptr;
Font *ShapeTest::playpen_, *ShapeTest::comic_, *ShapeTest::cn_, *ShapeTest::dejavu_;

TEST_F(ShapeTest, EmptyInputsGiveNoRuns) {
  EXPECT_TRUE(shape("", {playpen_}).empty());
  EXPECT_TRUE(shape("abc", {}).empty());
}

TEST_F(ShapeTest, LatinLettersAreOneRunWithByteClusters) {
  auto runs = shape("abc", {playpen_});
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].glyphs.size(), 3u);
  float sum = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[0].glyphs[i].cluster, i);
    EXPECT_EQ(runs[0].glyphs[i].face, playpen_);
    EXPECT_GT(runs[0].glyphs[i].x_advance, 0);
    sum += runs[0].glyphs[i].x_advance;
  }
  EXPECT_FLOAT_EQ(runs[0].x_advance, sum);

  std::vector<ShapedRun> out;
  // The offset 7 is added to every cluster, so the third glyph of "abc" reports 2 + 7 = 9.
  ASSERT_TRUE(shape::push_font_run("abc", *playpen_, {}, 7, out));
  EXPECT_EQ(out[0].glyphs[2].cluster, 9u);
  // Without a script from the caller, a piece of neutral characters gives the shaper none to
  // guess: it shapes with the unknown script.
  ASSERT_TRUE(shape::push_font_run("12 34", *playpen_, {}, 0, out));
  EXPECT_EQ(out[1].glyphs.size(), 5u);
  // Layout units: twice the size, twice the advance.
  ShapeOptions big;
  big.size = 32;
  EXPECT_FLOAT_EQ(shape("abc", {playpen_}, big)[0].x_advance, 2 * runs[0].x_advance);
}

TEST_F(ShapeTest, ScriptRuns) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> run_starts;  // cluster of each run's first glyph
  };
  // Each Han or kana character takes three bytes: 漢字 spans bytes 0–5, ひらがな spans 6–17, and カタカナ
  // starts at 18.
  const Case cases[] = {
      {"漢字ひらがなカタカナ", {0, 6, 18}},  // Han, Hiragana, Katakana end each other's runs
      {"「ひらがな", {0}},                   // a leading bracket joins the hiragana
      {"123abc", {0}},                       // digits join the Latin letters
      {"12 34", {0}},                        // neutral only: one run
      {"abc漢字", {0, 3}},
  };
  for (const auto& c : cases) {
    auto runs = shape(c.text, {cn_});
    ASSERT_EQ(runs.size(), c.run_starts.size()) << c.text;
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].glyphs.front().cluster, c.run_starts[i]) << c.text;
  }
  // The shaper is given Han for Hiragana, Katakana and Bopomofo as well, while other scripts map
  // one to one.
  for (UScriptCode s : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_BOPOMOFO})
    EXPECT_EQ(script::shaper_script(s), HB_SCRIPT_HAN);
  EXPECT_EQ(script::shaper_script(USCRIPT_COMMON), HB_SCRIPT_COMMON);
  EXPECT_EQ(script::shaper_script(USCRIPT_INHERITED), HB_SCRIPT_INHERITED);
  EXPECT_EQ(script::shaper_script(USCRIPT_LATIN), HB_SCRIPT_LATIN);
  EXPECT_EQ(script::shaper_script(USCRIPT_ARABIC), HB_SCRIPT_ARABIC);
}

TEST_F(ShapeTest, MissingCharactersFallBackPerCluster) {
  // U+0250 (Latin small turned a) is not in Comic Neue but is in DejaVu Sans.
  ASSERT_FALSE(comic_->covers("ɐ"));
  ASSERT_TRUE(dejavu_->covers("ɐ\u0301"));
  // "ab" takes bytes 0–1, ɐ takes bytes 2–3 in DejaVu Sans, and "cd" returns to Comic Neue at byte
  // 4.
  auto runs = shape("abɐcd", {comic_, dejavu_});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].glyphs.front().face, comic_);
  EXPECT_EQ(runs[1].glyphs.front().face, dejavu_);
  EXPECT_EQ(runs[1].glyphs.front().cluster, 2u);
  EXPECT_EQ(runs[2].glyphs.front().face, comic_);
  EXPECT_EQ(runs[2].glyphs.front().cluster, 4u);

  // The combining mark stays with its base in the fallback face.
  auto marked = shape("aɐ\u0301b", {comic_, dejavu_});
  ASSERT_EQ(marked.size(), 3u);
  for (const auto& g : marked[1].glyphs)
    EXPECT_EQ(g.face, dejavu_);
  EXPECT_EQ(marked[2].glyphs.front().cluster, 5u);

  // A character no face has is shaped with the primary face, as its missing glyph.
  auto nowhere = shape("a\U000F0000", {comic_, dejavu_});
  ASSERT_FALSE(nowhere.empty());
  // Glyph id 0 is the face's missing-glyph (.notdef) glyph in OpenType.
  EXPECT_EQ(nowhere.back().glyphs.back().face, comic_);
  EXPECT_EQ(nowhere.back().glyphs.back().glyph_id, 0u);
}

TEST_F(ShapeTest, DirectionsAndVerticalText) {
  // The second argument asks for vertical text; when it is true the test expects top-to-bottom
  // whatever the script.
  auto arabic = script::shaping_direction_for_text("مرحبا بالعالم", false);
  EXPECT_EQ(arabic.direction, HB_DIRECTION_RTL);
  EXPECT_EQ(arabic.script, HB_SCRIPT_ARABIC);
  // A text that starts with Latin stays left-to-right even though it contains Arabic.
  EXPECT_EQ(script::shaping_direction_for_text("hello مرحبا", false).direction, HB_DIRECTION_LTR);
  EXPECT_EQ(script::shaping_direction_for_text("hello", true).direction, HB_DIRECTION_TTB);
  auto empty = script::shaping_direction_for_text("", false);
  EXPECT_EQ(empty.direction, HB_DIRECTION_LTR);
  EXPECT_FALSE(empty.script.has_value());
  EXPECT_EQ(script::shaping_direction_for_text("「かな", false).script, HB_SCRIPT_HAN);

  // Right-to-left runs come in visual order: the last logical character first.
  ShapeOptions rtl;
  rtl.direction = HB_DIRECTION_RTL;
  auto runs = shape("مرحبا", {dejavu_}, rtl);
  ASSERT_EQ(runs.size(), 1u);
  // The glyphs run in visual order, so the first glyph carries a larger byte cluster than the
  // last.
  EXPECT_GT(runs[0].glyphs.front().cluster, runs[0].glyphs.back().cluster);

  ShapeOptions vertical;
  vertical.direction = HB_DIRECTION_TTB;
  vertical.features = {{HB_TAG('v', 'e', 'r', 't'), 1, 0, HB_FEATURE_GLOBAL_END},
                       {HB_TAG('v', 'r', 't', '2'), 1, 0, HB_FEATURE_GLOBAL_END}};
  auto down = shape("縦書き", {cn_}, vertical);
  ASSERT_FALSE(down.empty());
  for (const auto& run : down)
    EXPECT_LT(run.y_advance, 0);
}

// A font of one table: a glyph count, and no head table to read units per em from.
std::vector<std::uint8_t> font_without_head() {
  return {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,  // sfnt, 1 table
          'm',  'a',  'x',  'p',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C,  // maxp at 28
          0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x50, 0x00, 0x00, 0x01};             // 1 glyph
}

TEST(ShapeFailureTest, AFaceWithoutHeadFailsTheCall) {
  // Opening succeeds without a head table; the missing table is only reported when shaping reads
  // units per em.
  auto font = Font::open(FontData::owned(font_without_head()), 0, "Tiny", 400, FontStyle::kNormal,
                         1.0f, {});
  ASSERT_TRUE(font) << font.error().full_text();
  std::vector<const Font*> faces{&*font};
  auto runs = shape::shape_script_runs("ab", faces, {});
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().text(), "missing table: head");

  // Three bytes are not a font, so the failure comes at open time instead.
  auto broken =
      Font::open(FontData::owned({1, 2, 3}), 0, "Junk", 400, FontStyle::kNormal, 1.0f, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "font reference for shaping could not be created");
}

TEST(ScriptTest, CollectionScripts) {
  // Kana and Han together report only Hani, digits and empty text report Latn, and each script in
  // mixed text is listed once in order of appearance.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"abc", {"Latn"}},
      {"\U0001F600", {"Zsye"}},
      {"abc\U0001F600", {"Latn", "Zsye"}},
      {"かなカナ漢字", {"Hani"}},
      {"123", {"Latn"}},
      {"", {"Latn"}},
      {"abc 漢字 한국 abc", {"Latn", "Hani", "Hang"}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(script::collection_scripts(text), want) << text;
}

}  // namespace
}  // namespace tovana::renderer
