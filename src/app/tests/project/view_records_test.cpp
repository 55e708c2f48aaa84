/*
 * Checks the JSON records that the interface sends for projects, page summaries, pages, layers and
 * typography, and the rule functions behind page summary flags. Because the record types are built
 * as ordered JSON, the exact expected strings pin both the key order and the spelling of each
 * value. Absent optionals and non-finite numbers must come out as JSON null, and each layer
 * variant must lead with a "type" tag. Typography is also read back from its JSON form, with exact
 * refusal messages for bad input.
 */
#include "app/interface/view_records.hpp"
#include "app/interface/channel.hpp"
#include "app/interface/typography_read.hpp"
#include "app/project/page_summary_rules.hpp"
#include "app/tests/typography_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

// Dereferences the parse result without checking it, so each caller passes one of the fixed
// identifier literals below.
scene::EntityId entity(const char* text) {
  return *scene::EntityId::parse(text);
}
// Like entity, the result is dereferenced unchecked; callers pass only short literal tags such as
// "en", "ja" and "pt-BR".
scene::LanguageTag tag(const char* text) {
  return *scene::LanguageTag::create(text);
}

// Each role in the page test gets its own identifier, so the expected JSON shows which field
// carries which id.
const char* const kPage = "0190a000-0000-7000-8000-000000000001";
const char* const kGroup = "0190a000-0000-7000-8000-000000000002";
const char* const kText = "0190a000-0000-7000-8000-000000000003";
const char* const kContent = "0190a000-0000-7000-8000-000000000004";
const char* const kRegion = "0190a000-0000-7000-8000-000000000005";
const char* const kRaster = "0190a000-0000-7000-8000-000000000006";
// Blob ids are parsed from this 64-character text and must serialize back to exactly the same
// string.
const std::string kBlob(64, 'a');

// Compact dump with no spacing; with ordered_json the keys keep insertion order, so string
// comparisons also check the order the writers use.
std::string dumped(const Json& j) {
  return j.dump();
}

// Every optional is empty, every counter is zero and every flag is false except blocked_refunded,
// which is true. Only the size varies, so tests can feed it non-finite values.
PageSummary blank_summary(PageSize size) {
  return PageSummary{.id = entity(kPage),
                     .label = "1",
                     .size = size,
                     .source_asset = std::nullopt,
                     .layer_count = 0,
                     .translated = false,
                     .detected = false,
                     .texts = 0,
                     .retouched = false,
                     .lines_deleted = false,
                     .blocked = false,
                     .blocked_refunded = true,
                     .over_price = std::nullopt,
                     .over_what = std::nullopt,
                     .to_retouch = 0,
                     .script = std::nullopt,
                     .check_order = std::nullopt,
                     .not_placed = {}};
}

TEST(ViewRecords, ProjectInfoWritesEveryKeyInOrder) {
  ProjectInfo info{.name = "Vol 1",
                   .revision = storage::Revision(7),
                   .active_page = std::nullopt,
                   .can_undo = true,
                   .can_redo = false,
                   .target_language = tag("en"),
                   .editions = {tag("en"), tag("pt-BR")},
                   .source_language = tag("ja"),
                   .model = std::nullopt,
                   .notes = "",
                   .translate_in_order = true,
                   .webtoon = std::nullopt};
  // Each absent optional is written as null rather than left out, so a reader can rely on every
  // key being present.
  EXPECT_EQ(dumped(Json(info)),
            R"({"name":"Vol 1","revision":7,"active_page":null,"can_undo":true,"can_redo":false,)"
            R"("target_language":"en","editions":["en","pt-BR"],"source_language":"ja",)"
            R"("model":null,"notes":"","translate_in_order":true,"webtoon":null})");

  // Filling the optionals then checks that they print their values: the page id as its text, and
  // the webtoon record as a nested object.
  info.active_page = entity(kPage);
  info.model = "fast";
  info.webtoon = WebtoonInfo{.slices_fit = true, .slices = 12};
  Json j(info);
  EXPECT_EQ(j["active_page"], kPage);
  EXPECT_EQ(j["model"], "fast");
  EXPECT_EQ(dumped(j["webtoon"]), R"({"slices_fit":true,"slices":12})");
}

// Channel double that keeps each message in the order sent and reports every send as delivered.
class Recorder final : public Channel {
 public:
  bool send(const std::string& message) override {
    messages.push_back(message);
    return true;
  }
  std::vector<std::string> messages;
};

TEST(ViewRecords, TheProjectChannelCarriesTheRecordOrNull) {
  auto recorder = std::make_shared<Recorder>();
  ProjectChannel slot;
  // The recorder is attached before either publish, so both messages land in it.
  slot.fill(recorder);
  slot.publish(ProjectInfo{.name = "a",
                           .revision = storage::Revision(0),
                           .active_page = std::nullopt,
                           .can_undo = false,
                           .can_redo = false,
                           .target_language = tag("en"),
                           .editions = {tag("en")},
                           .source_language = tag("ja"),
                           .model = std::nullopt,
                           .notes = "",
                           .translate_in_order = false,
                           .webtoon = std::nullopt});
  // Publishing no record still sends a message, the JSON literal null, instead of skipping the
  // send.
  slot.publish(std::nullopt);
  ASSERT_EQ(recorder->messages.size(), 2u);
  EXPECT_EQ(Json::parse(recorder->messages[0])["name"], "a");
  EXPECT_EQ(recorder->messages[1], "null");
}

TEST(ViewRecords, PageSummaryWritesEveryKeyInOrder) {
  // Integer sizes are written with a fractional part (800 becomes 800.0), so the size fields are
  // floating point.
  PageSummary summary = blank_summary({800, 1200});
  EXPECT_EQ(dumped(Json(summary)),
            std::string(R"({"id":")") + kPage +
                R"(","label":"1","size":{"width":800.0,"height":1200.0},"source_asset":null,)"
                R"("layer_count":0,"translated":false,"detected":false,"texts":0,)"
                R"("retouched":false,"lines_deleted":false,"blocked":false,)"
                R"("blocked_refunded":true,"over_price":null,"over_what":null,"to_retouch":0,)"
                R"("script":null,"check_order":null,"not_placed":[]})");

  // With every optional filled, each prints its value: the blob id as its text, the script mark
  // and order count as nested objects, and not_placed as an array of objects.
  summary.source_asset = storage::BlobId::parse(kBlob);
  summary.over_price = 2.5;
  summary.over_what = "translation";
  summary.script = ScriptMark{.file = "vol1.txt", .day = "2026-12-16"};
  summary.check_order = OrderCount{.lines = 5, .boxes = 4};
  summary.not_placed = {{.text = "BOOM", .sfx = true}};
  Json j(summary);
  EXPECT_EQ(j["source_asset"], kBlob);
  EXPECT_EQ(j["over_price"], 2.5);
  EXPECT_EQ(dumped(j["script"]), R"({"file":"vol1.txt","day":"2026-12-16"})");
  EXPECT_EQ(dumped(j["check_order"]), R"({"lines":5,"boxes":4})");
  EXPECT_EQ(dumped(j["not_placed"]), R"([{"text":"BOOM","sfx":true}])");
}

// The checks use is_null on the values themselves, so the writers turn NaN and either infinity
// into null before dumping rather than relying on the dumper.
TEST(ViewRecords, NonFiniteNumbersAreNull) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  PageSummary summary = blank_summary({kNan, -kInf});
  summary.over_price = kInf;
  Json j(summary);
  EXPECT_TRUE(j["size"]["width"].is_null());
  EXPECT_TRUE(j["size"]["height"].is_null());
  EXPECT_TRUE(j["over_price"].is_null());

  project::Typography t;
  t.size = std::numeric_limits<float>::infinity();
  t.line_height = std::numeric_limits<float>::quiet_NaN();
  t.letter_spacing = 0.1f;  // shortest form, not the float's widened digits
  Json typography(t);
  EXPECT_TRUE(typography["size"].is_null());
  EXPECT_TRUE(typography["line_height"].is_null());
  EXPECT_EQ(typography["letter_spacing"].dump(), "0.1");

  // Only the NaN coordinate becomes null; the integer 3 is written as 3.0.
  Json point(Point{kNan, 3});
  EXPECT_EQ(dumped(point), R"({"x":null,"y":3.0})");
}

// auto_fit is the only plain boolean in Typography, so a default-built value prints false there
// and null for every other key.
TEST(ViewRecords, UnsetTypographyIsNullButAutoFit) {
  EXPECT_EQ(dumped(Json(project::Typography{})),
            R"({"preferred_font":null,"font_weight":null,"font_style":null,"size":null,)"
            R"("auto_fit":false,"color":null,"stroke_color":null,"stroke_width":null,)"
            R"("alignment":null,"writing_mode":null,"line_height":null,"letter_spacing":null})");
}

using testing::full_typography;

// One page holding all four layer kinds plus an analysis region pins the full page form. Each
// layer object starts with its "type" tag, default visibility prints as visible true with opacity
// 1.0, and enum values such as the group role, layout and raster kind are written in lower case.
TEST(ViewRecords, PageWithEveryLayerKind) {
  // Four corners of a 10 by 10 square, written as a "points" array of x/y objects.
  project::Geometry square{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
  project::ArtworkLayer artwork{.id = entity(kPage),
                                .parent = std::nullopt,
                                .geometry = std::nullopt,
                                .visibility = {},
                                .image = *storage::BlobId::parse(kBlob)};
  project::GroupLayer group{.id = entity(kGroup),
                            .parent = entity(kPage),
                            .visibility = {.visible = false, .opacity = 0.5f},
                            .name = "en",
                            .role = project::GroupRole::Text};
  project::TextLayer text{.id = entity(kText),
                          .parent = entity(kGroup),
                          .geometry = std::nullopt,
                          .angle_degrees = std::nullopt,
                          .visibility = {},
                          .content = {.id = entity(kContent),
                                      .source = std::nullopt,
                                      .translation = std::nullopt,
                                      .role = std::nullopt,
                                      .source_region = std::nullopt},
                          .typography = std::nullopt,
                          .layout = scene::TextLayoutKind::Point,
                          .automatic_region = std::nullopt,
                          .manual = false,
                          .to_retouch = false};
  project::RasterLayer raster{.id = entity(kRaster),
                              .parent = entity(kPage),
                              .visibility = {},
                              .image = std::nullopt,
                              .name = "Cleanup",
                              .kind = scene::RasterLayerKind::Cleanup};
  project::Page page{
      .id = entity(kPage), .label = "2", .size = {100, 200}, .layers = {}, .regions = {}};
  // The layers array in the JSON follows the order of emplacement here.
  page.layers.emplace_back(std::move(artwork));
  page.layers.emplace_back(std::move(group));
  page.layers.emplace_back(std::move(text));
  page.layers.emplace_back(std::move(raster));
  // The region kind is free text and is written unchanged, even outside the dev.tovana namespace.
  page.regions.push_back(project::AnalysisRegion{.id = entity(kRegion),
                                                 .parent = entity(kPage),
                                                 .geometry = square,
                                                 .kind = "org.other.region.panel",
                                                 .label = std::nullopt});
  const std::string page_id = kPage;
  const std::string blob = kBlob;
  EXPECT_EQ(
      dumped(Json(page)),
      R"({"id":")" + page_id +
          R"(","label":"2","size":{"width":100.0,"height":200.0},"layers":[)"
          R"({"type":"artwork","id":")" +
          page_id +
          R"(","parent":null,"geometry":null,)"
          R"("visibility":{"visible":true,"opacity":1.0},"image":")" +
          blob +
          R"("},)"
          R"({"type":"group","id":")" +
          kGroup + R"(","parent":")" + page_id +
          R"(",)"
          R"("visibility":{"visible":false,"opacity":0.5},"name":"en","role":"text"},)"
          R"({"type":"text","id":")" +
          kText + R"(","parent":")" + kGroup +
          R"(",)"
          R"("geometry":null,"angle_degrees":null,"visibility":{"visible":true,"opacity":1.0},)"
          R"("content":{"id":")" +
          kContent +
          R"(","source":null,"translation":null,"role":null,)"
          R"("source_region":null},"typography":null,"layout":"point","automatic_region":null,)"
          R"("manual":false,"to_retouch":false},)"
          R"({"type":"raster","id":")" +
          kRaster + R"(","parent":")" + page_id +
          R"(",)"
          R"("visibility":{"visible":true,"opacity":1.0},"image":null,"name":"Cleanup",)"
          R"("kind":"cleanup"}],"regions":[)"
          R"({"id":")" +
          kRegion + R"(","parent":")" + page_id +
          R"(","geometry":{"points":[)"
          R"({"x":0.0,"y":0.0},{"x":10.0,"y":0.0},{"x":10.0,"y":10.0},{"x":0.0,"y":10.0}]},)"
          R"("kind":"org.other.region.panel","label":null}]})");
}

// Each layer is converted to project::Layer before serializing, so the variant's writer has to
// dispatch to the right per-kind form.
TEST(ViewRecords, FilledTextLayerAndImageLayer) {
  project::TextLayer text{
      .id = entity(kText),
      .parent = entity(kGroup),
      .geometry = project::Geometry{{{1, 2}, {3, 4}, {5, 6}}},
      .angle_degrees = 90.0f,
      .visibility = {},
      .content = {.id = entity(kContent),
                  .source =
                      project::SourceText{.text = "やあ", .language = tag("ja"), .edited = true},
                  .translation =
                      project::Translation{
                          .text = "Hi", .language = tag("en"), .model = std::nullopt},
                  .role = project::role_name("dev.tovana.text.sfx"),
                  .source_region = entity(kRegion)},
      .typography = full_typography(),
      .layout = scene::TextLayoutKind::Paragraph,
      .automatic_region = entity(kRegion),
      .manual = true,
      .to_retouch = true};
  const project::Layer text_layer = text;
  Json j(text_layer);
  // 90.0f is exact in float, so comparing against the double 90.0 holds.
  EXPECT_EQ(j["angle_degrees"], 90.0);
  EXPECT_EQ(dumped(j["content"]["source"]), R"({"text":"やあ","language":"ja","edited":true})");
  EXPECT_EQ(dumped(j["content"]["translation"]), R"({"text":"Hi","language":"en","model":null})");
  // The stored role is already shortened by role_name, so the JSON carries "sfx" and not the full
  // key.
  EXPECT_EQ(j["content"]["role"], "sfx");
  EXPECT_EQ(j["layout"], "paragraph");
  EXPECT_EQ(j["automatic_region"], kRegion);
  // Typography enums keep their capitalized spelling here ("Center", "Vertical") while font_style
  // is lower case, unlike the lower-case layer enums above; the reader below accepts exactly these
  // spellings.
  EXPECT_EQ(dumped(j["typography"]),
            R"({"preferred_font":"Anime Ace","font_weight":700,"font_style":"italic","size":24.0,)"
            R"("auto_fit":true,"color":[0,0,0,255],"stroke_color":[255,255,255,128],)"
            R"("stroke_width":2.5,"alignment":"Center","writing_mode":"Vertical",)"
            R"("line_height":1.25,"letter_spacing":-0.5})");

  project::ImageLayer image{.id = entity(kRaster),
                            .parent = entity(kPage),
                            .geometry = std::nullopt,
                            .visibility = {},
                            .image = *storage::BlobId::parse(kBlob)};
  const project::Layer image_layer = image;
  Json i(image_layer);
  // The "type" tag must be the first key of a layer object, not just present somewhere in it.
  EXPECT_EQ(i.begin().key(), "type");
  EXPECT_EQ(i["type"], "image");
  EXPECT_EQ(i["image"], kBlob);
}

// role_name strips "dev.tovana.text." only when the whole prefix, dot included, matches. Other
// namespaces and near misses such as "dev.tovana.textual" come back unchanged.
TEST(ViewRecords, RoleNames) {
  EXPECT_EQ(project::role_name("dev.tovana.text.sfx"), "sfx");
  EXPECT_EQ(project::role_name("dev.tovana.text.dialogue"), "dialogue");
  EXPECT_EQ(project::role_name("org.other.text.sfx"), "org.other.text.sfx");
  EXPECT_EQ(project::role_name("dev.tovana.textual"), "dev.tovana.textual");
  // The prefix alone is a key of 16 bytes, which loses its prefix like any other.
  EXPECT_EQ(project::role_name("dev.tovana.text."), "");
}

// read_typography must accept exactly what the writer produces, so a fully filled value survives
// the round trip and compares equal.
TEST(TypographyRead, RoundTripsTheViewForm) {
  project::Typography t = full_typography();
  auto read = project::read_typography(Json(t));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, t);
}

// A null value and a missing key both leave the field unset, the unknown key text_shadow is
// skipped, and font_style takes the same lower-case spelling the writer uses.
TEST(TypographyRead, NullOrMissingIsUnsetAndUnknownKeysAreIgnored) {
  auto read = project::read_typography(
      Json::parse(R"({"auto_fit":true,"size":null,"text_shadow":"soft","font_style":"oblique"})"));
  ASSERT_TRUE(read) << read.error().display();
  project::Typography expected;
  expected.auto_fit = true;
  expected.font_style = scene::FontStyle::Oblique;
  EXPECT_EQ(*read, expected);
}

// The messages are compared word for word, so any change to the reader's wording breaks these
// cases. auto_fit is the one required key and may not be null, font_weight must fit 0 to 65535,
// each colour needs exactly four channels in 0 to 255, and enum names are case-sensitive.
TEST(TypographyRead, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"size":12})", "missing field `auto_fit`"},
      {R"({"auto_fit":null})", "invalid type: null, expected a boolean"},
      {R"([true])", "invalid type: sequence, expected struct Typography"},
      {R"({"auto_fit":false,"size":"12"})", R"(invalid type: string "12", expected f32)"},
      {R"({"auto_fit":false,"font_weight":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"auto_fit":false,"font_weight":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"auto_fit":false,"color":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"auto_fit":false,"color":[1,2,3,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"auto_fit":false,"writing_mode":"vertical"})",
       "unknown variant `vertical`, expected one of `Horizontal`, `Vertical`"},
      {R"({"auto_fit":false,"font_style":"Italic"})",
       "unknown variant `Italic`, expected one of `normal`, `italic`, `oblique`"},
  };
  // Each case must be refused, and the input JSON is printed with any failure so the failing case
  // can be found.
  for (const auto& c : cases) {
    auto read = project::read_typography(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().display(), c.message) << c.json;
  }
}

// In the cases shown, a page with a translation counts as translated. Without one, it counts only
// when it has texts and every text is a sound effect: 2 texts with 2 sound effects pass, while 3
// texts with 2 sound effects fail.
TEST(PageSummaryRules, Translated) {
  struct Case {
    bool has_translation;
    std::uint64_t texts, sound_effects;
    bool translated;
  };
  const Case cases[] = {
      {false, 0, 0, false},  // no lines at all
      {true, 0, 0, true},    // a translation without a counted line still counts
      {true, 3, 0, true},   {false, 3, 0, false},
      {false, 3, 2, false},  // one line still to translate
      {false, 2, 2, true},   // sound effects only
      {true, 2, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_translated(c.has_translation, c.texts, c.sound_effects), c.translated)
        << c.has_translation << " " << c.texts << " " << c.sound_effects;
  }
}

// Only the combination of no texts, a mask and no segmentation reports lines deleted; any
// remaining text, or no mask, gives false.
TEST(PageSummaryRules, LinesDeleted) {
  struct Case {
    std::uint64_t texts;
    bool mask, segmented, deleted;
  };
  const Case cases[] = {
      {0, false, false, false},                          // never read
      {0, false, true, false},  {0, true, false, true},  // read, then every line deleted
      {0, true, true, false},                            // read and nothing found
      {1, true, false, false},  {1, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_lines_deleted(c.texts, c.mask, c.segmented), c.deleted)
        << c.texts << " " << c.mask << " " << c.segmented;
  }
}

// blocked holds only for a refusal on a page that is not translated, and blocked_refunded is false
// only for an explicit false: no value and true both count as refunded.
TEST(PageSummaryRules, BlockedAndRefunded) {
  EXPECT_FALSE(summary_blocked(false, false));
  EXPECT_FALSE(summary_blocked(false, true));
  EXPECT_TRUE(summary_blocked(true, false));
  EXPECT_FALSE(summary_blocked(true, true));  // translated later
  // A page of sound effects only counts as translated, so a refusal does not block it.
  EXPECT_FALSE(summary_blocked(true, summary_translated(false, 2, 2)));

  EXPECT_TRUE(summary_blocked_refunded(std::nullopt));
  EXPECT_TRUE(summary_blocked_refunded(true));
  EXPECT_FALSE(summary_blocked_refunded(false));
}

}  // namespace
}  // namespace tovana::app
