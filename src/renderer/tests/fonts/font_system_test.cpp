/*
 * Tests FontSystem over a private font folder, so results do not depend on the machine. It covers
 * which downloadable files are registered and the messages for those refused, and that families of
 * the set always mean the compiled-in faces and never an installed copy. It also checks how a
 * request falls back through a language's chain and that the resolution cache is emptied once it
 * is full. Installed families are adopted once and listed once. Font's coverage and rendering
 * checks, its bounded shape plan cache and copies sharing one file record are tested last.
 */
#include "renderer/fonts/font_system.hpp"

#include "renderer/fonts/compiled_faces.hpp"
#include "renderer/tests/font_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace tovana::renderer {
namespace {

using testing::PrivateFonts;

std::vector<std::string> families_of(const std::vector<Font>& fonts) {
  std::vector<std::string> out;
  for (const auto& f : fonts)
    out.push_back(f.family());
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A set with the compiled-in English faces and one downloadable family served by DejaVu Sans.
std::shared_ptr<const FontSet> set_with_download(std::uint64_t bytes) {
  // Copies the built-in set and adds one downloadable family whose only face is Extra.ttf. Only
  // the face's declared size varies between callers, so a test can make a file match it or not.
  FontSet set = *FontSet::builtin();
  SetFamily extra{"Extra Sans", Role::kSfx, {"en"}, "", "", {}};
  SetFace face;
  face.file = "Extra.ttf";
  face.bytes = bytes;
  face.sha256 = std::string(64, '0');
  extra.faces.push_back(face);
  set.families.push_back(extra);
  return std::make_shared<const FontSet>(std::move(set));
}

class FontSystemTest : public ::testing::Test {
 protected:
  // Each test gets its own folder and fontconfig configuration, removed when the fixture is
  // destroyed.
  PrivateFonts installed_;
};

TEST_F(FontSystemTest, DownloadedFilesMustHaveTheSetsSize) {
  auto dejavu = read_file(testing::kDejaVuSans);
  auto folder = installed_.root() / "download";
  std::filesystem::create_directories(folder);
  auto longer = dejavu;
  longer.push_back(0);
  // The folder's file is one byte longer than the set says, so building the system below must
  // leave it unregistered.
  std::ofstream(folder / "Extra.ttf", std::ios::binary)
      .write(reinterpret_cast<const char*>(longer.data()),
             static_cast<std::streamsize>(longer.size()));

  auto set = set_with_download(dejavu.size());
  auto system = FontSystem::with_set(set, folder, installed_.factory());
  EXPECT_FALSE(system->registered_files().contains("Extra.ttf"));
  EXPECT_TRUE(system->registered_files().contains("ComicNeue-Bold.ttf"));
  // download_bytes counts the faces not yet registered, here exactly the missing Extra.ttf.
  EXPECT_EQ(set->family("Extra Sans")->download_bytes(system->registered_files()), dejavu.size());

  // Three refusals in turn: the size disagrees with the set, the name is not a face of the set,
  // and the size is right but the bytes hold no face.
  auto wrong = system->register_file("Extra.ttf", longer);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), fmt::format("Extra.ttf is {} bytes, the set says {}",
                                              dejavu.size() + 1, dejavu.size()));
  auto unknown = system->register_file("Other.ttf", dejavu);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Other.ttf is not a font of Tovana's set");
  std::vector<std::uint8_t> junk(dejavu.size(), 7);
  EXPECT_EQ(system->register_file("Extra.ttf", junk).error().text(),
            "Extra.ttf holds no usable face");

  // Before the file is there, the family resolves through the fallback chain.
  auto before = system->query_family("Extra Sans");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "no font found for family \"Extra Sans\"");
  // The same bytes are accepted once the size matches, and from then on download_bytes drops to
  // zero.
  ASSERT_TRUE(system->register_file("Extra.ttf", dejavu));
  EXPECT_EQ(set->family("Extra Sans")->download_bytes(system->registered_files()), 0u);
  // Family lookup ignores ASCII case, and the answer carries the set's own spelling.
  auto after = system->query_family("extra sans");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->family(), "Extra Sans");

  // The correct size in the folder is picked up when a system is built.
  std::ofstream(folder / "Extra.ttf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(dejavu.data()),
             static_cast<std::streamsize>(dejavu.size()));
  // A system built after the file is corrected registers it while reading the folder, without any
  // register_file call.
  EXPECT_TRUE(FontSystem::with_set(set, folder, installed_.factory())
                  ->registered_files()
                  .contains("Extra.ttf"));
}

TEST_F(FontSystemTest, SetFamiliesNeverMeanInstalledFonts) {
  // The private folder installs a copy of a compiled-in face; this test shows that the copy is
  // never the one used.
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_.factory());
  const auto* compiled = compiled_face("ComicNeue-Regular.ttf");
  for (const char* name : {"Comic Neue", "comic neue", "COMIC NEUE"}) {
    auto fonts = system->resolve({name}, FontAttributes{}, {"Latn"}, "en");
    ASSERT_TRUE(fonts) << fonts.error().text();
    EXPECT_EQ(fonts->front().family(), "Comic Neue");
    // The returned data is the compiled-in buffer itself, for every spelling of the name, and
    // use_installed refuses the set's family.
    EXPECT_EQ(fonts->front().data().data(), compiled->bytes.data()) << name;
    EXPECT_FALSE(system->use_installed(name));
  }
  // Italic at weight 700 selects the bold italic compiled face of the same family.
  auto italic = system->resolve({"Comic Neue"}, FontAttributes{FontStyle::kItalic, {}, 700, 1.0f},
                                {"Latn"}, "en");
  ASSERT_TRUE(italic);
  EXPECT_EQ(italic->front().data().data(), compiled_face("ComicNeue-BoldItalic.ttf")->bytes.data());
  for (const auto& f : system->installed_families())
    EXPECT_FALSE(ascii_iequal(f.name, "Comic Neue"));
}

TEST_F(FontSystemTest, ResolvesRequestedThenTheChainOfTheLanguage) {
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_.factory());
  // Noto Sans JP is not on this computer: the chain of ja answers, its base first (also missing).
  auto ja = system->resolve({"Noto Sans JP"}, FontAttributes{}, {"Hani"}, "ja");
  ASSERT_TRUE(ja);
  EXPECT_EQ(families_of(*ja),
            (std::vector<std::string>{"Playpen Sans", "Comic Neue", "Source Han Sans CN",
                                      "Source Han Sans TW"}));

  // An installed family comes first; a text of Latin and Han adds only faces not yet listed.
  auto mixed = system->resolve({"DejaVu Sans"}, FontAttributes{}, {"Latn", "Hani"}, "en");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(families_of(*mixed),
            (std::vector<std::string>{"DejaVu Sans", "Playpen Sans", "Comic Neue",
                                      "Source Han Sans CN", "Source Han Sans TW"}));
  // The last two families come from faces 2 and 3 of their files, so a face index is part of each
  // answer.
  EXPECT_EQ((*mixed)[3].face_index(), 2u);
  EXPECT_EQ((*mixed)[4].face_index(), 3u);

  auto missing = system->query_family("Noto Sans JP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no font found for family \"Noto Sans JP\"");
}

TEST_F(FontSystemTest, NothingAvailableFails) {
  FontSet set;
  // The set's only face is nowhere on disk, and the requested name is not installed, so nothing at
  // all can answer.
  set.families.push_back({"Far Away",
                          Role::kDialogue,
                          {"en"},
                          "",
                          "",
                          {{"Far.ttf", 400, {}, SetStyle::kNormal, 10, "", false}}});
  auto system = FontSystem::with_set(std::make_shared<const FontSet>(set), std::nullopt,
                                     installed_.factory());
  // With no language there is no chain to fall back on either.
  auto fonts = system->resolve({"Nowhere Grotesk"}, FontAttributes{}, {}, std::nullopt);
  ASSERT_FALSE(fonts);
  EXPECT_EQ(fonts.error().text(), "none of Tovana's fonts is on this computer");
}

TEST_F(FontSystemTest, TheResolutionCacheHoldsAtMost256Keys) {
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt, installed_.factory());
  // 256 distinct weights fill the cache, one key each.
  for (std::uint16_t w = 1; w <= 256; ++w)
    ASSERT_TRUE(system->resolve({"Comic Neue"}, FontAttributes{FontStyle::kNormal, {}, w, 1.0f},
                                {"Latn"}, "en"));
  EXPECT_EQ(system->resolution_cache_size(), 256u);
  ASSERT_TRUE(system->resolve({"Comic Neue"}, FontAttributes{FontStyle::kNormal, {}, 257, 1.0f},
                              {"Latn"}, "en"));
  // The 257th key does not evict one entry: the cache is emptied and then holds only the new key.
  EXPECT_EQ(system->resolution_cache_size(), 1u);
  // Adding faces empties it.
  ASSERT_TRUE(system->use_installed("DejaVu Sans"));
  EXPECT_EQ(system->resolution_cache_size(), 0u);
}

// Counts lookups, to see that an adopted family is not looked up again.
class FakeInstalled final : public InstalledFonts {
 public:
  explicit FakeInstalled(int* lookups) : lookups_(lookups) {}
  // Names include a duplicate in another case, a set family, one whose file does not exist, a
  // hidden name, a blank name and an empty one.
  std::vector<std::string> family_names() override {
    return {"Avenir", "AVENIR", "Comic Neue", "DejaVu Sans", "Broken", ".Hidden", " \t", ""};
  }
  std::vector<InstalledFont> family(std::string_view name) override {
    ++*lookups_;
    // Every lookup is counted, which is what lets the test see a second lookup of an adopted
    // family.
    if (ascii_iequal(name, "Broken")) return {{"/nonexistent/broken.ttf", 0}};
    // The hidden and blank names have faces too: they are left out by name alone.
    if (ascii_iequal(name, "Avenir") || ascii_iequal(name, "DejaVu Sans") ||
        ascii_iequal(name, "Comic Neue") || name == ".Hidden" || name == " \t" || name.empty())
      return {{testing::kDejaVuSans, 0},
              {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0}};
    return {};
  }

 private:
  int* lookups_;
};

// Builds the system on the counting fake instead of fontconfig.
TEST(FontSystemInstalledTest, AdoptsOnceAndListsFamiliesOnce) {
  int lookups = 0;
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt,
                                     [&] { return std::make_unique<FakeInstalled>(&lookups); });
  EXPECT_TRUE(system->use_installed("DejaVu Sans"));
  EXPECT_EQ(lookups, 1);
  // A second request in another case finds the family already adopted and does no further lookup.
  EXPECT_TRUE(system->use_installed("dejavu sans"));
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(system->use_installed("Unknown Family"));

  auto list = system->installed_families();
  // Avenir once, DejaVu Sans; not Comic Neue, not the broken one, not the hidden or blank names.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Avenir");
  EXPECT_EQ(list[1].name, "DejaVu Sans");
  // The two faces, regular and bold, are listed by weight and style.
  EXPECT_EQ(list[0].faces,
            (std::vector<InstalledFace>{{400, FontStyle::kNormal}, {700, FontStyle::kNormal}}));
  EXPECT_EQ(list[0].languages,
            (std::vector<std::string>{"en", "es-419", "pt-BR", "fr", "it", "de", "id"}));
  // Listing again returns the same result without a single new lookup.
  int after = lookups;
  EXPECT_EQ(system->installed_families(), list);
  EXPECT_EQ(lookups, after);
}

TEST(FontTest, CoversAndRenders) {
  // A factory that gives no installed fonts, so only the set's faces can answer.
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt,
                                     [] { return std::unique_ptr<InstalledFonts>(); });
  auto comic = system->query_family("Comic Neue");
  ASSERT_TRUE(comic) << comic.error().text();
  // covers is true for empty text and for spaces, joiners and tabs, so only the one character
  // outside the face makes it false.
  EXPECT_TRUE(comic->covers(""));
  EXPECT_TRUE(comic->covers(" \u200d\u3000\t"));
  EXPECT_TRUE(comic->covers("Hello"));
  EXPECT_FALSE(comic->covers("Hello あ"));

  // renders needs at least one visible glyph other than glyph 0: empty, blank and missing-glyph
  // texts all fail.
  EXPECT_FALSE(comic->renders("", 24));
  EXPECT_FALSE(comic->renders("   ", 24));
  EXPECT_FALSE(comic->renders("あ", 24));  // glyph 0
  EXPECT_TRUE(comic->renders("A B", 24));
  EXPECT_TRUE(comic->renders("Hi!", 24));
  EXPECT_EQ(comic->full_name(), "Comic Neue Regular");

  auto cn = system->query_family("Source Han Sans CN");
  ASSERT_TRUE(cn);
  EXPECT_TRUE(cn->renders("漢字", 24));
  EXPECT_TRUE(cn->covers("漢字かな"));
}

TEST(FontTest, ShapePlansAreReusedAndBounded) {
  auto system = FontSystem::with_set(FontSet::builtin(), std::nullopt,
                                     [] { return std::unique_ptr<InstalledFonts>(); });
  auto font = *system->query_family("Playpen Sans");
  // Plans are keyed by direction, script, language and features: the same key returns the same
  // plan and a feature makes a different one.
  auto en = hb_language_from_string("en", -1);
  auto a = font.shape_plan(HB_DIRECTION_LTR, HB_SCRIPT_LATIN, en, {});
  EXPECT_EQ(a, font.shape_plan(HB_DIRECTION_LTR, HB_SCRIPT_LATIN, en, {}));
  hb_feature_t liga{HB_TAG('l', 'i', 'g', 'a'), 0, 0, HB_FEATURE_GLOBAL_END};
  EXPECT_NE(a, font.shape_plan(HB_DIRECTION_LTR, HB_SCRIPT_LATIN, en, std::span(&liga, 1)));
  // Eight other plans push the first out.
  for (int i = 0; i < 8; ++i)
    font.shape_plan(HB_DIRECTION_LTR, HB_SCRIPT_LATIN,
                    hb_language_from_string(std::to_string(i).c_str(), -1), {});
  EXPECT_NE(a, font.shape_plan(HB_DIRECTION_LTR, HB_SCRIPT_LATIN, en, {}));
  // Copies share the file record.
  Font copy = font;
  EXPECT_EQ(copy.file(), font.file());
  EXPECT_EQ(FontFile::shared(font.font_data()), font.file());
}

}  // namespace
}  // namespace tovana::renderer
