/*
 * Checks how make_canvas_state turns a prepared frame, or none, into the canvas record and its
 * JSON, and how read_frame, read_transform_frame and read_transform_frames parse frames back. The
 * record tests build one busy frame and look at which layers become selectable boxes, which become
 * text entries and how diagnostics attach to them. The reader tests feed JSON in object and array
 * form and compare error texts word for word.
 */
#include "desktop/canvas_state.hpp"

#include "desktop/tests/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovana::desktop {
namespace {

using Json = nlohmann::ordered_json;
using renderer::RenderDiagnostic;
using testing::make_frame;
using testing::raster_layer;
using testing::text_layer;

// Dereferences the parse result without a check, so every literal given to it has to be a
// well-formed id.
scene::EntityId id(const char* text) {
  return *scene::EntityId::parse(text);
}

// The expected JSON below spells these ids out in full, so changing one means changing those
// strings too.
const scene::EntityId kPage = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50");
const scene::EntityId kCleanup = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51");
const scene::EntityId kShown = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52");
const scene::EntityId kHidden = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a53");
const scene::EntityId kClear = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a54");
const scene::EntityId kPlain = id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a55");

// Includes the largest unsigned 64-bit value, so the generation must come out as an exact integer
// rather than a rounded float; with no frame the other fields stay the same.
TEST(CanvasState, NothingShownIsExactlyTheEmptyRecord) {
  for (std::uint64_t g : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    const Json json = make_canvas_state(g, std::nullopt);
    EXPECT_EQ(json.dump(), R"({"page":null,"revision":null,"generation":)" + std::to_string(g) +
                               R"(,"size":[0,0],"element_frames":[],"texts":[]})");
  }
}

// A page with its source image, a cleanup layer and four text layers: one shown with diagnostics,
// one hidden, one at opacity 0, and one without diagnostics set vertically.
renderer::Frame busy_frame() {
  auto hidden = text_layer(kHidden, {10, 10, 50, 20});
  hidden.visible = false;
  auto clear = text_layer(kClear, {10, 40, 50, 20});
  clear.opacity = 0;
  // The trailing 18.5 reaches the record as font_size, which the next test checks against a
  // hand-built TextState.
  auto plain = text_layer(kPlain, {100, 100, 40, 200}, 0, 18.5f);
  std::get<renderer::LocalTextMetadata>(plain.kind).writing_mode = scene::WritingMode::Vertical;
  std::vector<renderer::LayerData> layers = {
      raster_layer(kPage, renderer::ImageKind::kSource, 800, 1200),
      raster_layer(kCleanup, renderer::ImageKind::kCleanup, 800, 1200),
      text_layer(kShown, {12.5f, 30, 200, 80.25f}, -15),
      hidden,
      clear,
      plain,
  };
  // Order matters: kHidden's fallback comes first but belongs to another element, so kShown's
  // first fallback is "ñé" and its first missing font "Lost Font", while the later "z" and "Other"
  // entries are passed over.
  std::vector<RenderDiagnostic> diagnostics = {
      RenderDiagnostic(kHidden, RenderDiagnostic::FallbackCharacters{"x", "Hidden Face"}),
      RenderDiagnostic(kShown, RenderDiagnostic::MissingAsset{"source"}),
      RenderDiagnostic(kShown, RenderDiagnostic::FallbackCharacters{"ñé", "Base Sans"}),
      RenderDiagnostic(kShown, RenderDiagnostic::MissingFont{"Lost Font", "Drawn Face"}),
      RenderDiagnostic(kShown, RenderDiagnostic::FallbackCharacters{"z", "Second Face"}),
      RenderDiagnostic(kShown, RenderDiagnostic::MissingFont{"Other", "Other Face"}),
      RenderDiagnostic(kShown, RenderDiagnostic::Overflow{{0, 0, 1, 1}, 2, 2, 12}),
  };
  // Revision 42 and the 800 by 1200 size come back unchanged as the record's revision and size.
  return make_frame(kPage, 42, std::move(layers), std::move(diagnostics), 800, 1200);
}

TEST(CanvasState, ListsSelectableBoxesAndEveryTextLayer) {
  const CanvasState state = make_canvas_state(5, busy_frame());
  EXPECT_EQ(state.page, kPage);
  EXPECT_EQ(state.revision, storage::Revision(42));
  EXPECT_EQ(state.generation, 5u);
  EXPECT_EQ(state.size, (std::array<std::uint32_t, 2>{800, 1200}));

  // Neither the page's layer nor the cleanup layer, the hidden or the transparent text.
  ASSERT_EQ(state.element_frames.size(), 2u);
  // The box is the layer's rectangle with its -15 angle as angle_degrees.
  EXPECT_EQ(state.element_frames[0], TransformFrame(kShown, Frame(12.5f, 30, 200, 80.25f, -15)));
  EXPECT_EQ(state.element_frames[1].element, kPlain);

  // Unlike the boxes, the text entries keep every text layer in layer order, hidden and
  // transparent ones included; the two raster layers do not appear.
  ASSERT_EQ(state.texts.size(), 4u);
  EXPECT_EQ(state.texts[0].element, kShown);
  EXPECT_EQ(state.texts[1].element, kHidden);
  EXPECT_EQ(state.texts[2].element, kClear);
  EXPECT_EQ(state.texts[3].element, kPlain);

  const TextState& shown = state.texts[0];
  EXPECT_TRUE(shown.overflow);
  EXPECT_FALSE(shown.vertical);
  EXPECT_EQ(shown.fallback_characters, "ñé");  // the first fallback diagnostic of the entity
  EXPECT_EQ(shown.fallback_family, "Base Sans");
  EXPECT_EQ(shown.missing_font, "Lost Font");
  EXPECT_EQ(shown.missing_drawn, "Drawn Face");
  // Diagnostics attach to a text entry even when its layer is hidden.
  EXPECT_EQ(state.texts[1].fallback_family, "Hidden Face");

  // A layer without diagnostics: everything but the size and the writing mode stays at TextState's
  // defaults.
  TextState plain(kPlain);
  plain.font_size = 18.5f;
  plain.vertical = true;
  EXPECT_EQ(state.texts[3], plain);
}

// ordered_json keeps keys in insertion order, which the key list checked below relies on.
TEST(CanvasState, JsonKeepsKeyOrderAndWritesAbsentValuesAsNull) {
  const Json json = make_canvas_state(5, busy_frame());
  EXPECT_EQ(json["page"], "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a50");
  EXPECT_EQ(json["element_frames"][0].dump(),
            R"({"element":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52","frame":)"
            R"({"x":12.5,"y":30.0,"width":200.0,"height":80.25,"angle_degrees":-15.0}})");
  // Absent diagnostics are written differently by field: fallback_characters as an empty string,
  // the three names as null.
  EXPECT_EQ(json["texts"][3].dump(),
            R"({"element":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a55","font_size":18.5,)"
            R"("vertical":true,"overflow":false,"fallback_characters":"",)"
            R"("fallback_family":null,"missing_font":null,"missing_drawn":null})");
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "revision", "generation", "size",
                                            "element_frames", "texts"}));
  EXPECT_EQ(json["revision"], 42);
  EXPECT_EQ(json["size"].dump(), "[800,1200]");
}

// Floats go out as the shortest text that reads back to the same float, so 0.1f is 0.1 and 1e-7f
// is 1e-07; infinities and NaN become null since JSON cannot write them.
TEST(CanvasState, FloatsAreWrittenShortestAndNonFiniteAsNull) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Json(Frame(0.1f, -inf, nan, inf, 1e-7f)).dump(),
            R"({"x":0.1,"y":null,"width":null,"height":null,"angle_degrees":1e-07})");
  TextState text(kShown);
  text.font_size = nan;
  EXPECT_TRUE(Json(text)["font_size"].is_null());
}

// Objects may list fields in any order and carry extra keys, arrays give the fields in declaration
// order, and integers are accepted where floats are expected.
TEST(CanvasState, ReadsFramesFromObjectsAndArrays) {
  const Frame expected(1, 2.5f, 30, 40, -90);
  EXPECT_EQ(read_frame(Json::parse(R"({"angle_degrees":-90,"height":40,"width":30.0,"y":2.5,)"
                                   R"("x":1,"other":"ignored"})")),
            expected);
  EXPECT_EQ(read_frame(Json::parse("[1, 2.5, 30, 40, -90]")), expected);
  // A number too large for a float reads as infinity instead of failing.
  EXPECT_EQ(read_frame(Json::parse("[1e40, 0, 1, 1, 0]"))->x,
            std::numeric_limits<float>::infinity());

  const TransformFrame wanted(kShown, expected);
  // Hyphenated, uppercase, unhyphenated, braced and urn-prefixed forms of the same id all read to
  // kShown.
  for (const char* element :
       {"\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52\"", "\"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A52\"",
        "\"0190a1b2c3d47e5f8a9b0c1d2e3f4a52\"", "\"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52}\"",
        "\"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52\""}) {
    SCOPED_TRACE(element);
    const std::string object =
        std::string(R"({"element":)") + element + R"(,"frame":[1,2.5,30,40,-90]})";
    EXPECT_EQ(read_transform_frame(Json::parse(object)), wanted);
    const std::string array = std::string("[") + element +
                              R"(,{"x":1,"y":2.5,"width":30,)"
                              R"("height":40,"angle_degrees":-90}])";
    EXPECT_EQ(read_transform_frame(Json::parse(array)), wanted);
  }
  const auto list = read_transform_frames(
      Json::parse(R"([["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52",[1,2.5,30,40,-90]]])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<TransformFrame>{wanted});
}

TEST(CanvasState, RefusesMalformedFramesInTheReadersWords) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each message is compared in full, so rewording an error in the readers breaks this test;
  // arrays too short and too long get different wording.
  const Case frames[] = {
      {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `angle_degrees`"},
      {"[1, 2, 3, 4]", "invalid length 4, expected struct Frame with 5 elements"},
      {"[1, 2, 3, 4, 5, 6]", "invalid length 6, expected fewer elements in array"},
      {R"([1, 2, "3", 4, 5])", R"(invalid type: string "3", expected f32)"},
      {R"({"x":1,"y":null,"width":3,"height":4,"angle_degrees":0})",
       "invalid type: null, expected f32"},
      {"5", "invalid type: integer `5`, expected struct Frame"},
  };
  for (const Case& c : frames) {
    SCOPED_TRACE(c.json);
    auto read = read_frame(Json::parse(c.json));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.message);
  }
  // Bad ids report the parser's length or character complaint after a fixed prefix; a good id with
  // a short frame reports the frame's own error.
  const Case transforms[] = {
      {R"({"frame":[1,2,3,4,5]})", "missing field `element`"},
      {R"([7, [1,2,3,4,5]])", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"(["0190a1b2", [1,2,3,4,5]])",
       "UUID parsing failed: invalid length: expected 32 digits or 36 characters, found 8"},
      {R"(["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", [1,2,3,4,5]])",
       "UUID parsing failed: invalid character: expected a hexadecimal digit, found `g`"},
      {R"(["0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52", [1,2,3,4]])",
       "invalid length 4, expected struct Frame with 5 elements"},
      {R"("text")", R"(invalid type: string "text", expected struct TransformFrame)"},
  };
  for (const Case& c : transforms) {
    SCOPED_TRACE(c.json);
    auto read = read_transform_frame(Json::parse(c.json));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.message);
  }
  // The list reader wants an array, so an empty object fails rather than reading as an empty list.
  auto list = read_transform_frames(Json::parse("{}"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tovana::desktop
