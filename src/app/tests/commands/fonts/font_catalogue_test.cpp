/*
 * Tests the font commands through FontCommandsFixture. get_fonts and get_installed_fonts list
 * families; set_font_preferences and get_font_preferences clean, store and read back the added
 * families and per-language defaults; get_font_preview renders a sample. Each test opens the
 * desktop first, and run answers either the command's result or its error text. Saved preferences
 * are read from settings.json in settings_, to show whether a write happened.
 */
#include "app/commands/fonts/font_commands.hpp"
#include "app/tests/commands/fonts/font_fixture.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>


namespace tovana::app::fonts {
namespace {

using testing::Json;
using testing::TovanaContext;
namespace fs = std::filesystem;

using FontCatalogue = testing::FontCommandsFixture;

// Keys come back in the order they were written, because the Json type keeps insertion order.
Json keys(const Json& object) {
  Json out = Json::array();
  for (const auto& [key, value] : object.items())
    out.push_back(key);
  return out;
}

// The built-in set's families come first in set order, then one more family last, whose only
// source is available and whose download is 1000 bytes.
TEST_F(FontCatalogue, TheSetsFamiliesInSetOrderThenTheAddedInstalledOnes) {
  open_desktop();
  auto listed = run(get_fonts, {});
  ASSERT_TRUE(listed) << listed.error();
  const Json& fonts = listed->json();
  const auto& set = renderer::FontSet::builtin()->families;
  ASSERT_EQ(fonts.size(), set.size() + 1);
  for (std::size_t i = 0; i < set.size(); ++i)
    EXPECT_EQ(fonts[i]["name"], set[i].family);

  const Json& test = fonts.back();
  EXPECT_EQ(keys(test), Json::parse(R"(["name","aliases","metadata","sources","faces","role",)"
                                    R"("download_bytes"])"));
  EXPECT_EQ(keys(test["metadata"]),
            Json::parse(R"(["primary_script","scripts","languages","category",)"
                        R"("classifications","use_cases"])"));
  EXPECT_EQ(test["sources"], Json::array({"available"}));
  EXPECT_EQ(test["download_bytes"], 1000);
  EXPECT_EQ(test["metadata"]["category"], "dialogue");
  EXPECT_EQ(test["faces"][0].dump(),
            R"({"postscript_name":"A","weight":400,"weight_range":null,"style":"normal"})");
  const Json comic = fonts[1];
  EXPECT_EQ(comic["name"], "Comic Neue");
  EXPECT_EQ(comic["sources"], Json::array({"bundled"}));
  EXPECT_EQ(comic["faces"][3]["postscript_name"], "ComicNeue-BoldItalic");

  // The added names come from the stored preferences; one not installed gives nothing.
  ASSERT_TRUE(rt_.block_on(
      context_->set_font_settings({{"dejavu sans", "No Such Family"}, {}})));
  auto with_added = run(get_fonts, {});
  ASSERT_TRUE(with_added) << with_added.error();
  const Json& all = with_added->json();
  ASSERT_EQ(all.size(), set.size() + 2);
  const Json& added = all.back();
  EXPECT_EQ(added["name"], "DejaVu Sans");  // the system's spelling
  EXPECT_EQ(added["sources"], Json::array({"computer"}));
  EXPECT_EQ(added["role"], "");
  EXPECT_EQ(added["download_bytes"], 0);
  EXPECT_EQ(added["metadata"]["category"], nullptr);
  ASSERT_FALSE(added["faces"].empty());
  EXPECT_EQ(added["faces"][0]["postscript_name"], "");
}

TEST_F(FontCatalogue, InstalledFontsLeaveOutTheSetsOwnFamilies) {
  open_desktop();
  auto installed = run(get_installed_fonts, {});
  ASSERT_TRUE(installed) << installed.error();
  bool dejavu = false;
  for (const auto& font : installed->json()) {
    EXPECT_EQ(keys(font), Json::array({"name", "languages"}));
    const std::string name = font["name"];
    EXPECT_EQ(renderer::FontSet::builtin()->family(name), nullptr) << name;
    EXPECT_FALSE(name.starts_with('.'));
    if (name == "DejaVu Sans") {
      dejavu = true;
      EXPECT_EQ(font["languages"][0], "en");
    }
  }
  EXPECT_TRUE(dejavu);  // fonts-dejavu-core is part of the setup
}

// Added names are trimmed, empty ones dropped, and "a" dropped after "A". Of the defaults only en
// and ko survive: ja's blank value is removed, ko's value keeps its spaces, and the unknown
// top-level key is ignored. The saved fonts object equals the answer.
TEST_F(FontCatalogue, PreferencesAreCleanedKeptAndSaved) {
  open_desktop();
  const Json sent = Json::parse(R"({"added":["  A ","a","","B"],"defaults":{
      "en":"Comic Neue","EN":"Other","en-US":"Other","ja":" \t","ko":" Spaced ","xx":"Any"},
      "ignored":1})");
  auto done = run(set_font_preferences, {sent});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  const std::string expected = R"({"added":["A","B"],"defaults":{"en":"Comic Neue","ko":" Spaced "}})";
  EXPECT_EQ(run(get_font_preferences, {})->json().dump(), expected);
  const Json saved = Json::parse(testing::as_text(testing::read_bytes(settings_.path() / "settings.json")));
  EXPECT_EQ(saved["fonts"].dump(), expected);
}

// Each malformed body fails with the argument prefix plus a message naming what was wrong;
// afterwards the preferences are still empty and no settings file exists.
TEST_F(FontCatalogue, MalformedPreferencesChangeNothing) {
  open_desktop();
  const std::string prefix = "invalid args `preferences` for command `set_font_preferences`: ";
  struct Case {
    const char* sent;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"added":[]})", "missing field `defaults`"},
           {R"({"defaults":{}})", "missing field `added`"},
           {R"({"added":"A","defaults":{}})", "invalid type: string \"A\", expected a sequence"},
           {R"({"added":[1],"defaults":{}})", "invalid type: integer `1`, expected a string"},
           {R"({"added":[],"defaults":[]})", "invalid type: sequence, expected a map"},
           {R"({"added":[],"defaults":{"en":null}})", "invalid type: null, expected a string"},
           {R"([])", "invalid type: sequence, expected struct FontPreferences"}}) {
    auto done = run(set_font_preferences, {Json::parse(c.sent)});
    ASSERT_FALSE(done) << c.sent;
    EXPECT_EQ(done.error(), prefix + c.error);
  }
  EXPECT_EQ(run(get_font_preferences, {})->json().dump(), R"({"added":[],"defaults":{}})");
  EXPECT_FALSE(fs::exists(settings_.path() / "settings.json"));
}

TEST_F(FontCatalogue, AFailedSaveFailsTheCommandButTheNewPreferencesHold) {
  // A regular file named blocked stands where a folder is needed, so writing settings.json beneath
  // it fails with "Not a directory".
  std::ofstream(settings_.path() / "blocked") << "a file, not a folder";
  context_ = std::make_shared<TovanaContext>(
      std::move(TovanaContext(make_client(false), "detector.onnx"))
          .with_settings_file(settings_.path() / "blocked" / "settings.json"));
  open_desktop();
  auto done = run(set_font_preferences, {Json::parse(R"({"added":["B"],"defaults":{}})")});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("Not a directory"), std::string::npos) << done.error();
  // The failed save still leaves the new preferences in effect.
  EXPECT_EQ(run(get_font_preferences, {})->json()["added"], Json::array({"B"}));
}

// --- The preview ----------------------------------------------------------------------------------

using FontPreview = testing::FontCommandsFixture;

// Absent text, blank text and a two-line sample are each decoded as RGBA. The width of the first
// sample is the reference: blank text must match it, and the longer sample must be wider.
TEST_F(FontPreview, ASampleIsAWebpNinetySixPixelsHighAnsweredAsBytes) {
  open_desktop();
  struct Case {
    Json text;
    bool longer_than_name;
  };
  std::optional<int> name_width;
  for (const Case& c :
       std::vector<Case>{{nullptr, false}, {"  \n ", false}, {"Hello\n  there, you", true}}) {
    auto answer = run(get_font_preview, {"comic neue", c.text});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_bytes());
    const auto& webp = answer->bytes();
    int width = 0;
    int height = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(webp.data(), webp.size(), &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(height, 96);
    bool inked = false;
    // Each pixel is 4 bytes, with alpha at offset 3 and red at offset 0; an opaque pixel with red
    // below 64 counts as ink.
    for (int i = 0; i < width * height; ++i)
      inked = inked || (pixels[4 * i + 3] == 255 && pixels[4 * i] < 64);
    EXPECT_TRUE(inked);       // opaque black glyphs
    EXPECT_EQ(pixels[3], 0);  // on a transparent background
    WebPFree(pixels);
    if (!name_width) name_width = width;
    if (c.longer_than_name) {
      EXPECT_GT(width, *name_width);
    } else {
      EXPECT_EQ(width, *name_width);  // blank or absent text draws the family's name
    }
  }
}

// The unknown family's name appears in the error with its quotes escaped. Sixty copies of an
// 18-character phrase, 1080 characters, are too wide to rasterize and fail with the device-limit
// message.
TEST_F(FontPreview, UnknownFamiliesAndOverWideSamplesFail) {
  open_desktop();
  EXPECT_EQ(run(get_font_preview, {"No \"Such\" Family", nullptr}).error(),
            R"(font resource operation failed: no font found for family "No \"Such\" Family")");
  std::string wide;
  for (int i = 0; i < 60; ++i)
    wide += "Wide sample words ";
  auto failed = run(get_font_preview, {"Comic Neue", wide});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(
      "font resource operation failed: failed to rasterize the font preview: "))
      << failed.error();
  EXPECT_NE(failed.error().find("exceeds the device limit"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace tovana::app::fonts
