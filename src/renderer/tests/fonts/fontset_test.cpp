/*
 * Tests the font set index: parsing its versioned JSON text into families and faces, refusing bad
 * shapes, file names and digests, writing it back compactly, saving it to a folder, and the
 * built-in set's base faces, fallback chains and compiled-in faces. The helpers face, family and
 * english_set build a minimal valid set, and each case changes one part of it. parse_error folds a
 * parse result into either "(parsed)" or the error text, so one string comparison covers both
 * outcomes. sha256_hex recomputes digests with OpenSSL so the digests stored for compiled-in face
 * bytes can be checked. Folder tests work in a temporary directory that is removed before and
 * after each test.
 */
#include "renderer/fonts/fontset.hpp"
#include "renderer/fonts/compiled_faces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tovana::renderer {
namespace {

using nlohmann::json;
// Sixty-four lowercase hex characters, the length and alphabet parse accepts for a digest; no
// bytes are ever hashed to it, so its content does not matter.
const std::string kDigest(64, 'a');

// Hashes the bytes with EVP_Digest and writes each digest byte as two lowercase hex digits, so a
// SHA-256 result becomes 64 characters that compare directly with stored digests; a failing digest
// call is recorded as a test failure, not an exit.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // EVP_MAX_MD_SIZE bounds every digest the EVP layer can produce; length reports how many of
  // these bytes SHA-256 actually filled, 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  // The {:02x} format pads to two digits, so byte 0x0a becomes "0a" rather than "a" and the string
  // stays exactly twice the digest length.
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A face with fixed weight 400, normal style, 10 bytes and kDigest; bundled marks it as a face the
// app compiles in, which parse then checks against the compiled-in names.
json face(std::string file, bool bundled = false) {
  return {{"file", std::move(file)}, {"weight", 400},     {"style", "normal"}, {"bytes", 10},
          {"sha256", kDigest},       {"bundled", bundled}};
}

// License and source get fixed values so that tests can erase them and check their defaults.
json family(std::string name, std::string role, json languages, json faces) {
  return {
      {"family", std::move(name)}, {"role", std::move(role)}, {"languages", std::move(languages)},
      {"license", "OFL-1.1"},      {"source", "test"},        {"faces", std::move(faces)}};
}

// The smallest set parse accepts: format 1 with one English dialogue family holding one face.
json english_set() {
  return {{"v", 1},
          {"families", json::array({family("Alpha", "dialogue", json::array({"en"}),
                                           json::array({face("Alpha.ttf")}))})}};
}

// Success maps to "(parsed)", so success and every error message can be checked with one
// EXPECT_EQ.
std::string parse_error(const json& j) {
  auto r = FontSet::parse(j.dump());
  return r ? std::string("(parsed)") : r.error().text();
}

// Unknown formats are refused first; a set also needs a family with role dialogue whose languages
// list "en", matched with exact case, so a narration family or "EN" still fails.
TEST(FontSetParseTest, RefusesVersionsAndSetsWithoutEnglishDialogue) {
  EXPECT_EQ(parse_error({{"v", 2}, {"families", json::array()}}), "font set format 2 is not known");
  EXPECT_EQ(parse_error({{"v", 1}, {"families", json::array()}}),
            "the font set has no dialogue face for English");
  EXPECT_EQ(parse_error({{"v", 1},
                         {"families", json::array({family("N", "narration", json::array({"en"}),
                                                          json::array({face("N.ttf")}))})}}),
            "the font set has no dialogue face for English");
  EXPECT_EQ(parse_error({{"v", 1},
                         {"families", json::array({family("N", "dialogue", json::array({"EN"}),
                                                          json::array({face("N.ttf")}))})}}),
            "the font set has no dialogue face for English");
  EXPECT_EQ(parse_error(english_set()), "(parsed)");
}

// A face marked bundled must name one of the compiled-in faces: ComicNeue-Light.ttf is refused,
// ComicNeue-Bold.ttf is accepted.
TEST(FontSetParseTest, CompiledInFacesMustBeCarried) {
  json j = english_set();
  j["families"][0]["faces"].push_back(face("ComicNeue-Light.ttf", true));
  EXPECT_EQ(parse_error(j), "ComicNeue-Light.ttf is not a face this app carries");
  // With bundled false the same unknown name passes, because only bundled faces are checked
  // against the compiled-in list.
  j["families"][0]["faces"][1]["bundled"] = false;
  EXPECT_EQ(parse_error(j), "(parsed)");
  // A missing bundled key reads as false, so it passes too.
  j["families"][0]["faces"][1].erase("bundled");
  EXPECT_EQ(parse_error(j), "(parsed)");
  j["families"][0]["faces"][1] = face("ComicNeue-Bold.ttf", true);
  EXPECT_EQ(parse_error(j), "(parsed)");
}

// Each case changes one field of the minimal set and looks only for a fragment of the message,
// such as the quoted key name, so the wording around it may vary.
TEST(FontSetParseTest, RefusesWrongShapes) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* needle;
  };
  const Case cases[] = {
      {"family without faces", [](json& j) { j["families"][0].erase("faces"); }, "\"faces\""},
      {"face without sha256", [](json& j) { j["families"][0]["faces"][0].erase("sha256"); },
       "\"sha256\""},
      {"unknown role", [](json& j) { j["families"][0]["role"] = "caption"; },
       "unknown role \"caption\""},
      {"unknown style", [](json& j) { j["families"][0]["faces"][0]["style"] = "oblique"; },
       "unknown style"},
      {"weight out of range", [](json& j) { j["families"][0]["faces"][0]["weight"] = 70000; },
       "\"weight\""},
      {"negative bytes", [](json& j) { j["families"][0]["faces"][0]["bytes"] = -1; }, "\"bytes\""},
      {"bundled as text", [](json& j) { j["families"][0]["faces"][0]["bundled"] = "yes"; },
       "\"bundled\""},
  };
  for (const auto& c : cases) {
    json j = english_set();
    c.change(j);
    // The second parse_error call only prints the full message when the fragment is missing.
    EXPECT_NE(parse_error(j).find(c.needle), std::string::npos) << c.what << ": " << parse_error(j);
  }
  // Duplicate keys are refused instead of letting one of them win, both at the top level and
  // inside a family.
  auto dup = FontSet::parse(R"({"v":1,"v":1,"families":[]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate key \"v\"");
  auto nested = FontSet::parse(
      R"({"v":1,"families":[{"family":"A","family":"B","role":"dialogue","languages":["en"],"faces":[]}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "duplicate key \"family\"");
  auto syntax = FontSet::parse("{\"v\":1,");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().text().find("line 1"), std::string::npos);
}

// The file name of a face becomes a path in the font folder and comes from the online service.
TEST(FontSetParseTest, RefusesFileNamesThatAreNotPlainAndBadDigests) {
  // Refused names: a parent path, forward and back slashes, "." and "..", the empty name, an
  // embedded NUL (the length-7 constructor keeps the \0 that a C string would cut off) and 256
  // characters.
  for (std::string bad : {std::string("../index.json"), std::string("a/b.ttf"),
                          std::string("a\\b.ttf"), std::string("."), std::string(".."),
                          std::string(""), std::string("a\0b.ttf", 7), std::string(256, 'x')}) {
    json j = english_set();
    j["families"][0]["faces"][0]["file"] = bad;
    EXPECT_NE(parse_error(j).find("is not a plain file name"), std::string::npos) << bad;
  }
  // A digest must be exactly 64 lowercase hex digits: 63 or 65 characters, a non-hex 'g', the
  // empty string and uppercase are all refused with one message naming the file.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(), std::string(64, 'A')}) {
    json j = english_set();
    j["families"][0]["faces"][0]["sha256"] = bad;
    EXPECT_EQ(parse_error(j), "font set file Alpha.ttf has no valid SHA-256 digest") << bad;
  }
  // 255 characters is accepted, so 256 is the first refused length.
  json j = english_set();
  j["families"][0]["faces"][0]["file"] = std::string(255, 'x');
  EXPECT_EQ(parse_error(j), "(parsed)");
}

// A face the set knows no digest for says so with null: it reads as a face without a digest, which
// cannot be downloaded, and writes back the same way.
TEST(FontSetParseTest, NullDigestMeansNone) {
  // A null sha256 parses to std::nullopt while the first face keeps its digest.
  json j = english_set();
  j["families"][0]["faces"].push_back(face("Beta.ttf"));
  j["families"][0]["faces"][1]["sha256"] = nullptr;
  auto set = FontSet::parse(j.dump());
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->families[0].faces[0].sha256, kDigest);
  EXPECT_EQ(set->families[0].faces[1].sha256, std::nullopt);
  // to_json writes the missing digest back as null and writes bundled explicitly, so parse accepts
  // the saved text and gives an equal set.
  const std::string saved = set->to_json();
  EXPECT_NE(saved.find(R"("bytes":10,"sha256":null,"bundled":false})"), std::string::npos) << saved;
  auto again = FontSet::parse(saved);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *set);
  // A digest that is neither a string nor null is a type error, with a message different from that
  // of a malformed digest.
  j["families"][0]["faces"][1]["sha256"] = 7;
  EXPECT_EQ(parse_error(j), "key \"sha256\" must be a string");
}

// Missing license and source default to empty strings, missing bundled to false and missing
// weight_range to none; unknown keys at any level are dropped without error.
TEST(FontSetParseTest, DefaultsAndRoundTripThroughSave) {
  json j = english_set();
  j["families"][0].erase("license");
  j["families"][0].erase("source");
  j["families"][0]["faces"][0].erase("bundled");
  j["families"][0]["faces"].push_back(face("Alpha-Var.ttf"));
  j["families"][0]["faces"][1]["weight_range"] = json::array({100, 900});
  j["families"][0]["faces"][1]["style"] = "italic";
  j["extra"] = "dropped";
  j["families"][0]["faces"][0]["hinting"] = true;
  auto set = FontSet::parse(j.dump());
  ASSERT_TRUE(set) << set.error().text();
  const SetFamily& f = set->families[0];
  EXPECT_EQ(f.license, "");
  EXPECT_EQ(f.source, "");
  EXPECT_FALSE(f.faces[0].bundled);
  EXPECT_FALSE(f.faces[0].weight_range.has_value());
  EXPECT_EQ(f.faces[1].weight_range, (std::array<std::uint16_t, 2>{100, 900}));
  EXPECT_EQ(f.faces[1].style, SetStyle::kItalic);

  // The saved form has no spaces, leaves out the dropped keys and writes every field in a fixed
  // order, including weight_range as null when it is absent.
  std::string saved = set->to_json();
  EXPECT_EQ(saved.find(' '), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("hinting"), std::string::npos);
  EXPECT_TRUE(saved.starts_with(
      R"({"v":1,"families":[{"family":"Alpha","role":"dialogue","languages":["en"],"license":"","source":"","faces":[)"))
      << saved;
  EXPECT_NE(
      saved.find(
          R"({"file":"Alpha.ttf","weight":400,"weight_range":null,"style":"normal","bytes":10,)"
          R"("sha256":")" +
          kDigest + R"(","bundled":false})"),
      std::string::npos);
  // The round trip must hold: parsing to_json's output gives a set equal to the first one.
  auto again = FontSet::parse(saved);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *set);
}

// The folder name carries the process id and the test name, so concurrent runs and separate tests
// never share a folder; SetUp also clears anything left by an earlier run that stopped before
// TearDown.
class FontSetFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovana-fontset-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FontSetFolderTest, SaveCreatesTheFolderAndReplacesTheFile) {
  // saved gives no value for a folder that does not exist.
  EXPECT_FALSE(FontSet::saved(dir_).has_value());
  auto set = *FontSet::parse(english_set().dump());
  // save creates the missing fonts subfolder and leaves no index.json.partial behind once it has
  // succeeded.
  ASSERT_TRUE(set.save(dir_ / "fonts"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fonts" / "index.json.partial"));
  auto read = FontSet::saved(dir_ / "fonts");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, set);

  // A second save replaces the existing index.json, so reading shows the new family name.
  set.families[0].family = "Beta";
  ASSERT_TRUE(set.save(dir_ / "fonts"));
  EXPECT_EQ(FontSet::saved(dir_ / "fonts")->families[0].family, "Beta");

  // saved gives no value for an unknown format or for bytes that are not valid JSON text; it
  // reports no error.
  std::ofstream(dir_ / "fonts" / "index.json") << "{\"v\":2,\"families\":[]}";
  EXPECT_FALSE(FontSet::saved(dir_ / "fonts").has_value());
  std::ofstream(dir_ / "fonts" / "index.json") << "\xff\xfe";
  EXPECT_FALSE(FontSet::saved(dir_ / "fonts").has_value());
}

TEST_F(FontSetFolderTest, FailedSaveKeepsThePreviousFile) {
  auto set = *FontSet::parse(english_set().dump());
  ASSERT_TRUE(set.save(dir_));
  // A directory at the partial path makes the write fail, and index.json must then still hold the
  // earlier Alpha set.
  std::filesystem::create_directory(dir_ / "index.json.partial");  // makes the write fail
  set.families[0].family = "Beta";
  EXPECT_FALSE(set.save(dir_));
  EXPECT_EQ(FontSet::saved(dir_)->families[0].family, "Alpha");
}

// The built-in set has 21 families. base_face gives a language its dialogue family; tags it does
// not list, such as "pt" and "xx", and tags in other case, such as "JA", get Playpen Sans, the
// English base.
TEST(BuiltinSetTest, BaseFacesAndChains) {
  const FontSet& set = *FontSet::builtin();
  ASSERT_EQ(set.families.size(), 21u);
  EXPECT_EQ(set.v, 1u);
  const std::pair<const char*, const char*> bases[] = {
      {"en", "Playpen Sans"},
      {"es-419", "Playpen Sans"},
      {"pt-BR", "Playpen Sans"},
      {"fr", "Playpen Sans"},
      {"it", "Playpen Sans"},
      {"de", "Playpen Sans"},
      {"id", "Playpen Sans"},
      {"zh-Hans", "Source Han Sans CN"},
      {"zh-Hant", "Source Han Sans TW"},
      {"ja", "Noto Sans JP"},
      {"ko", "Noto Sans KR"},
      {"pt", "Playpen Sans"},
      {"JA", "Playpen Sans"},
      {"xx", "Playpen Sans"},
  };
  for (auto [lang, base] : bases)
    EXPECT_EQ(set.base_face(lang), base) << lang;
  // font_for is a free function that gives the same answer as base_face, here for zh-Hant.
  EXPECT_EQ(font_for("zh-Hant"), "Source Han Sans TW");
  // A chain starts with the language's own base, then lists the compiled-in families; "ja" puts
  // Noto Sans JP before Playpen Sans, and "en" or no language at all give the same English chain.
  EXPECT_EQ(set.fallback_chain("ja"),
            (std::vector<std::string>{"Noto Sans JP", "Playpen Sans", "Comic Neue",
                                      "Source Han Sans CN", "Source Han Sans TW"}));
  const std::vector<std::string> en{"Playpen Sans", "Comic Neue", "Source Han Sans CN",
                                    "Source Han Sans TW"};
  EXPECT_EQ(set.fallback_chain("en"), en);
  EXPECT_EQ(set.fallback_chain(std::nullopt), en);

  // Family lookup ignores case but not spacing: "ComicNeue" finds nothing.
  ASSERT_NE(set.family("comic neue"), nullptr);
  ASSERT_NE(set.family("COMIC NEUE"), nullptr);
  EXPECT_EQ(set.family("ComicNeue"), nullptr);

  const SetFamily& sniglet = *set.family("Sniglet");
  // The list of file names changes the count: 149440 bytes with an empty list, 74228 with
  // Sniglet-Regular.ttf named; Comic Neue, made of compiled-in faces, reports 0.
  EXPECT_EQ(sniglet.download_bytes({}), 149440u);
  EXPECT_EQ(sniglet.download_bytes({"Sniglet-Regular.ttf"}), 74228u);
  EXPECT_EQ(set.family("Comic Neue")->download_bytes({}), 0u);
}

// The built-in set knows the digests of its compiled-in faces only; its file form must still be
// one that parse accepts, or a saved copy of it would never be read back.
TEST(BuiltinSetTest, SurvivesItsOwnFileForm) {
  const FontSet& set = *FontSet::builtin();
  auto again = FontSet::parse(set.to_json());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, set);
  // Face by face, a face has a digest exactly when it is bundled.
  for (const SetFamily& family : set.families) {
    for (const SetFace& face : family.faces)
      EXPECT_EQ(face.sha256.has_value(), face.bundled) << face.file;
  }
}

// Comic Neue is added twice under names that differ only in case, and a sfx-role family Gamma also
// carries a compiled-in face.
TEST(BuiltinSetTest, ChainListsEachCompiledInFamilyOnce) {
  json j = english_set();
  j["families"].push_back(family("Comic Neue", "dialogue", json::array({"fr"}),
                                 json::array({face("ComicNeue-Regular.ttf", true)})));
  j["families"].push_back(family("COMIC NEUE", "dialogue", json::array({"de"}),
                                 json::array({face("ComicNeue-Bold.ttf", true)})));
  j["families"].push_back(family("Gamma", "sfx", json::array({"en"}),
                                 json::array({face("ComicNeue-Italic.ttf", true)})));
  auto set = FontSet::parse(j.dump());
  ASSERT_TRUE(set);
  // The English chain is Alpha, then Comic Neue once under its first spelling; Gamma, not a
  // dialogue family, is not listed.
  EXPECT_EQ(set->fallback_chain("en"), (std::vector<std::string>{"Alpha", "Comic Neue"}));
  // For "de" the base is COMIC NEUE, and since it is already the compiled-in family, nothing
  // follows it.
  EXPECT_EQ(set->fallback_chain("de"), (std::vector<std::string>{"COMIC NEUE"}));
}

// Seven faces are compiled in, each larger than 1000 bytes, and each stored digest must equal a
// fresh hash of its bytes.
TEST(CompiledFacesTest, SevenFacesWithSizesAndDigestsOfTheirBytes) {
  const char* names[] = {"PlaypenSans[wght].ttf",    "ComicNeue-Regular.ttf",
                         "ComicNeue-Bold.ttf",       "ComicNeue-Italic.ttf",
                         "ComicNeue-BoldItalic.ttf", "SourceHanSansCN-Bold.otf",
                         "SourceHanSansTW-Bold.otf"};
  ASSERT_EQ(compiled_faces().size(), 7u);
  for (const char* name : names) {
    const CompiledFace* f = compiled_face(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_GT(f->bytes.size(), 1000u);
    EXPECT_EQ(f->sha256, sha256_hex(f->bytes)) << name;
  }
  // Lookup by name is case sensitive.
  EXPECT_EQ(compiled_face("comicneue-regular.ttf"), nullptr);
  // The Chinese faces are two faces of one collection ("ttcf"); the others are TrueType.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                            compiled_face("SourceHanSansCN-Bold.otf")->bytes.data()),
                        4),
            "ttcf");
  // The TrueType face starts with a zero byte, unlike the collection tag checked above.
  EXPECT_EQ(compiled_face("ComicNeue-Bold.ttf")->bytes[0], 0);
  const FontSet& set = *FontSet::builtin();
  // The byte count the built-in set gives for Comic Neue's second face equals the size of the
  // compiled-in bytes.
  EXPECT_EQ(set.family("Comic Neue")->faces[1].bytes,
            compiled_face("ComicNeue-Bold.ttf")->bytes.size());
  // Every bundled face of the built-in set must name a compiled-in face, and its digest must match
  // those bytes.
  for (const SetFamily& family : set.families) {
    for (const SetFace& face : family.faces) {
      if (face.bundled) {
        EXPECT_EQ(face.sha256, sha256_hex(compiled_face(face.file)->bytes)) << face.file;
      }
    }
  }
}

}  // namespace
}  // namespace tovana::renderer
