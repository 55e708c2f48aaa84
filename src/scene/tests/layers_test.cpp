/*
 * Tests the layer components TextLayout, RasterLayer and Typography. It covers their byte
 * encodings across revisions and the exact deserialize errors for bad revisions, enum
 * discriminants and option bytes. It also covers the ranges their validate methods enforce, the
 * order in which fields and origin are judged, and the JSON spellings of their enums. Binary tests
 * round-trip a value through encoded and read_bytes, then feed hand-built byte vectors to
 * read_error. Validation tests start from one good value and change one field per case, so each
 * expected message traces back to that field.
 */
#include "scene/components/layers.hpp"

#include "helpers.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tovana::scene {
namespace {

using namespace testing;

const float kInf = std::numeric_limits<float>::infinity();

TEST(LayerComponents, TextLayoutRevisions) {
  // Revision 1: origin and kind, no angle.
  Bytes old{1, 1, 0, 1, 1};
  auto layout = read_bytes<TextLayout>(old);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->kind, TextLayoutKind::Paragraph);
  EXPECT_EQ(layout->angle, std::nullopt);
  // Written back at revision 2, with the absent angle as one 0 byte.
  EXPECT_EQ(encoded(*layout), (Bytes{2, 1, 0, 1, 1, 0}));

  TextLayout rotated{ocr_origin(), TextLayoutKind::Point, -45.5f};
  // A negative angle survives the round trip exactly.
  EXPECT_EQ(read_bytes<TextLayout>(encoded(rotated)).value(), rotated);

  // Revision 3 is unknown, so none of the following bytes are read.
  EXPECT_EQ(read_error<TextLayout>({3, 1, 0, 1, 1}),
            deserialize("Invalid revision `3` for type `TextLayout`"));
  // The enum's own revision byte is 1, but its index 2 is out of range.
  EXPECT_EQ(read_error<TextLayout>({2, 1, 0, 1, 2, 0}),
            deserialize("Invalid discriminant `2` for enum `TextLayoutKind` revision `1`"));
  // The enum's revision 2 is refused before its index is read.
  EXPECT_EQ(read_error<TextLayout>({2, 1, 0, 2, 0, 0}),
            deserialize("Invalid revision `2` for type `TextLayoutKind`"));
  // The last byte is the angle's presence flag; only 0 and 1 are valid, so 2 fails.
  EXPECT_EQ(read_error<TextLayout>({2, 1, 0, 1, 0, 2}), deserialize("Invalid option value 2"));
}

TEST(LayerComponents, TextLayoutValidation) {
  // Signed zeros, a full 720 and negative angles all pass, since validation asks only that the
  // angle be finite.
  for (float angle : {0.0f, -0.0f, 720.0f, -45.5f}) {
    EXPECT_EQ(message_of(TextLayout{Origin::user(), TextLayoutKind::Point, angle}.validate()), kOk);
  }
  for (float angle : {std::nanf(""), kInf, -kInf}) {
    // The angle is judged before the origin.
    EXPECT_EQ(
        message_of(TextLayout{bad_producer_origin(), TextLayoutKind::Point, angle}.validate()),
        invalid("text layout angle must be finite"));
  }
  // With no angle there is nothing to judge first, so the bad producer in the origin is what
  // fails.
  EXPECT_EQ(message_of(TextLayout{bad_producer_origin(), TextLayoutKind::Point, {}}.validate()),
            invalid("invalid producer: x-y"));
}

TEST(LayerComponents, RasterLayer) {
  const std::string bad = invalid("raster layer name is invalid");
  std::string wide;
  // Each repetition adds a three-byte UTF-8 character. The cap counts bytes, so 1366 characters go
  // over it.
  for (int i = 0; i < 1366; ++i)
    wide += "\xe3\x81\x82";  // 4098 bytes
  struct Case {
    std::string name;
    std::string result;
  };
  // Names of 1 to 4096 bytes pass. An empty name, 4097 bytes, the wide text and a name containing
  // NUL are refused.
  const std::vector<Case> cases{
      {"x", kOk},  {std::string(4096, 'n'), kOk}, {"", bad}, {std::string(4097, 'n'), bad},
      {wide, bad}, {std::string("a\0b", 3), bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(RasterLayer{Origin::user(), c.name, RasterLayerKind::Cleanup}.validate()),
              c.result);
  }
  // The origin comes first.
  EXPECT_EQ(message_of(RasterLayer{bad_producer_origin(), "", RasterLayerKind::Paint}.validate()),
            invalid("invalid producer: x-y"));

  RasterLayer layer{ocr_origin(), "Cleanup", RasterLayerKind::Cleanup};
  EXPECT_EQ(read_bytes<RasterLayer>(encoded(layer)).value(), layer);
  // The bytes are revision 1, user origin, a one-byte name "a", then RasterLayerKind revision 1
  // with an out-of-range index 2.
  EXPECT_EQ(read_error<RasterLayer>({1, 1, 0, 1, 'a', 1, 2}),
            deserialize("Invalid discriminant `2` for enum `RasterLayerKind` revision `1`"));
  EXPECT_EQ(read_error<RasterLayer>({1, 1, 0, 1, 'a', 2, 0}),
            deserialize("Invalid revision `2` for type `RasterLayerKind`"));
  EXPECT_EQ(read_error<RasterLayer>({2}),
            deserialize("Invalid revision `2` for type `RasterLayer`"));
}

// Sets every optional field to a valid value, giving a known-good baseline that each validation
// case breaks in one place.
Typography styled() {
  Typography t;
  t.origin = ocr_origin();
  t.preferred_font = "Comic";
  t.font_weight = 700;
  t.font_style = FontStyle::Italic;
  t.size = 24;
  t.color = Rgba{0, 0, 0, 255};
  t.stroke_color = Rgba{255, 255, 255, 255};
  t.stroke_width = 2;
  t.alignment = TextAlignment::Center;
  t.writing_mode = WritingMode::Vertical;
  t.extensions = {{"dev.tovana.kerning", "on"}};
  t.line_height = 1.2f;
  t.letter_spacing = -0.5f;
  return t;
}

TEST(Typography, Encoding) {
  Typography t = styled();
  EXPECT_EQ(read_bytes<Typography>(encoded(t)).value(), t);

  Typography weight;
  weight.auto_fit = true;
  weight.font_weight = 700;
  // revision 2, user origin, no font, then the weight 700 as FB BC 02.
  Bytes bytes = encoded(weight);
  // The 1 is the weight's presence byte. 0xFB marks a two-byte little-endian number, and 0xBC 0x02
  // is 0x02BC, which is 700.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 1, 0, 0, 1, 0xFB, 0xBC, 0x02}));

  // Revision 1 ends after the map; it is written back at revision 2 with two absent floats.
  Typography plain;
  plain.auto_fit = true;
  Bytes v2 = encoded(plain);
  // Every absent optional is one 0 byte. The lone 1 after the origin is auto_fit, and the trailing
  // zeros include the empty map count and the two absent floats.
  EXPECT_EQ(v2, (Bytes{2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Dropping the last two bytes (line_height and letter_spacing) and setting the revision to 1
  // gives the older layout.
  Bytes v1(v2.begin(), v2.end() - 2);
  v1[0] = 1;
  auto old = read_bytes<Typography>(v1);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, plain);
  // Re-encoding writes revision 2, so the output equals the v2 bytes.
  EXPECT_EQ(encoded(*old), v2);

  // Map entries in any order, the last of a repeated key winning; written in key order.
  Bytes unordered = v1;
  unordered.pop_back();  // the empty map
  // The count 3 is followed by three entries, each a length-prefixed key and value: b.x=1, a.x=2,
  // b.x=3.
  unordered.insert(unordered.end(), {3, 3, 'b', '.', 'x', 1, '1', 3, 'a', '.', 'x', 1, '2', 3, 'b',
                                     '.', 'x', 1, '3'});
  auto mapped = read_bytes<Typography>(unordered).value();
  // Three entries are read but only two remain, because the map keeps one value per key.
  EXPECT_EQ(mapped.extensions, (std::map<std::string, std::string>{{"a.x", "2"}, {"b.x", "3"}}));
}

TEST(Typography, ReadFailures) {
  Bytes style{2, 1, 0, 0, 0, 1, 1, 3};  // font_style present, revision 1, index 3
  EXPECT_EQ(read_error<Typography>(style),
            deserialize("Invalid discriminant `3` for enum `FontStyle` revision `1`"));
  // Byte 6 is FontStyle's revision, so setting it to 2 moves the failure from the index to the
  // revision.
  style[6] = 2;
  EXPECT_EQ(read_error<Typography>(style),
            deserialize("Invalid revision `2` for type `FontStyle`"));
  // Absent font, weight, style, size; auto_fit; absent colours and stroke; alignment index 4.
  Bytes alignment{2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 4};
  EXPECT_EQ(read_error<Typography>(alignment),
            deserialize("Invalid discriminant `4` for enum `TextAlignment` revision `1`"));
  Bytes writing{2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 2};
  EXPECT_EQ(read_error<Typography>(writing),
            deserialize("Invalid discriminant `2` for enum `WritingMode` revision `1`"));
  // Byte 7 is auto_fit. A bool byte other than 0 or 1 gives the codec's own text, compared here
  // without the deserialize wrapper.
  Bytes auto_fit{2, 1, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(read_error<Typography>(auto_fit),
            "Tried to deserialize a boolean value with an invalid byte value.");
  // Byte 3 is the font's presence flag.
  EXPECT_EQ(read_error<Typography>({2, 1, 0, 9}), deserialize("Invalid option value 9"));
  EXPECT_EQ(read_error<Typography>({3}), deserialize("Invalid revision `3` for type `Typography`"));
}

// Replaces the map with n distinct valid keys x.k0 upward, each with a one-byte value, so only the
// count matters.
void add_extensions(Typography& t, int n) {
  t.extensions.clear();
  for (int i = 0; i < n; ++i)
    t.extensions.emplace(fmt::format("x.k{}", i), std::string(1, 'v'));
}

TEST(Typography, Validation) {
  // All field faults share one message and all extension-map faults another, so a case shows which
  // group failed but not which field.
  const std::string intent = invalid("typography intent is invalid");
  const std::string ext = invalid("typography extensions are invalid");
  using Change = void (*)(Typography&);
  struct Case {
    const char* what;
    Change change;
    std::string result;
  };
  // Size must be positive and finite, and a subnormal passes; no size is allowed only with
  // auto_fit. Weight runs 1 to 1000, and stroke width may not go below zero, with -0 allowed. Line
  // height 0 and values just above 20 are refused. Letter spacing runs -1 to 10. The font may be
  // empty or up to 4096 bytes. Up to 1024 extensions are allowed, with dotted keys and values up
  // to 65536 bytes without NUL.
  const std::vector<Case> cases{
      {"styled", [](Typography&) {}, kOk},
      {"no size, no fit",
       [](Typography& t) {
         t.size.reset();
         t.auto_fit = false;
       },
       intent},
      {"no size, fit",
       [](Typography& t) {
         t.size.reset();
         t.auto_fit = true;
       },
       kOk},
      {"size 12, no fit",
       [](Typography& t) {
         t.size = 12;
         t.auto_fit = false;
       },
       kOk},
      {"size 0", [](Typography& t) { t.size = 0; }, intent},
      {"size -1", [](Typography& t) { t.size = -1; }, intent},
      {"size nan", [](Typography& t) { t.size = std::nanf(""); }, intent},
      {"size inf", [](Typography& t) { t.size = kInf; }, intent},
      {"size subnormal", [](Typography& t) { t.size = std::numeric_limits<float>::denorm_min(); },
       kOk},
      {"weight 0", [](Typography& t) { t.font_weight = 0; }, intent},
      {"weight 1", [](Typography& t) { t.font_weight = 1; }, kOk},
      {"weight 1000", [](Typography& t) { t.font_weight = 1000; }, kOk},
      {"weight 1001", [](Typography& t) { t.font_weight = 1001; }, intent},
      {"stroke 0", [](Typography& t) { t.stroke_width = 0; }, kOk},
      {"stroke -0", [](Typography& t) { t.stroke_width = -0.0f; }, kOk},
      {"stroke -0.1", [](Typography& t) { t.stroke_width = -0.1f; }, intent},
      {"line height 20", [](Typography& t) { t.line_height = 20; }, kOk},
      {"line height 0", [](Typography& t) { t.line_height = 0; }, intent},
      {"line height 20.000002", [](Typography& t) { t.line_height = 20.000002f; }, intent},
      {"spacing -1", [](Typography& t) { t.letter_spacing = -1; }, kOk},
      {"spacing 10", [](Typography& t) { t.letter_spacing = 10; }, kOk},
      {"spacing -1.0000001", [](Typography& t) { t.letter_spacing = -1.0000001f; }, intent},
      {"spacing 10.000001", [](Typography& t) { t.letter_spacing = 10.000001f; }, intent},
      {"font 4096", [](Typography& t) { t.preferred_font = std::string(4096, 'f'); }, kOk},
      {"font 4097", [](Typography& t) { t.preferred_font = std::string(4097, 'f'); }, intent},
      {"font empty", [](Typography& t) { t.preferred_font = ""; }, kOk},
      {"1024 extensions", [](Typography& t) { add_extensions(t, 1024); }, kOk},
      {"1025 extensions", [](Typography& t) { add_extensions(t, 1025); }, ext},
      {"key without dot", [](Typography& t) { t.extensions["nodot"] = "v"; }, ext},
      {"value 65536", [](Typography& t) { t.extensions["x.y"] = std::string(65536, 'v'); }, kOk},
      {"value 65537", [](Typography& t) { t.extensions["x.y"] = std::string(65537, 'v'); }, ext},
      {"value with NUL", [](Typography& t) { t.extensions["x.y"] = std::string("\0", 1); }, ext},
      {"bad weight and origin",
       [](Typography& t) {
         // Field checks run before the origin, so the intent error wins over the bad producer.
         t.font_weight = 0;
         t.origin = bad_producer_origin();
       },
       intent},
      {"bad origin and extension",
       [](Typography& t) {
         // The origin is judged before the extensions, so here the producer error wins.
         t.extensions["nodot"] = "";
         t.origin = bad_producer_origin();
       },
       invalid("invalid producer: x-y")},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the baseline, so no change leaks into the next case.
    Typography t = styled();
    c.change(t);
    EXPECT_EQ(message_of(t.validate()), c.result) << c.what;
  }
}

TEST(LayerJson, Spellings) {
  using nlohmann::json;
  // FontStyle, RasterLayerKind and TextLayoutKind use lowercase spellings, while WritingMode and
  // TextAlignment keep capitalised ones.
  EXPECT_EQ(json(FontStyle::Italic), "italic");
  EXPECT_EQ(json(WritingMode::Vertical), "Vertical");
  EXPECT_EQ(json(TextAlignment::Justify), "Justify");
  EXPECT_EQ(json(RasterLayerKind::Cleanup), "cleanup");
  EXPECT_EQ(json(RasterLayerKind::Paint), "paint");
  EXPECT_EQ(json(TextLayoutKind::Point), "point");
  EXPECT_EQ(json(TextLayoutKind::Paragraph), "paragraph");
  EXPECT_EQ(nlohmann::ordered_json(FontStyle::Oblique), "oblique");

  EXPECT_EQ(json("italic").get<FontStyle>(), FontStyle::Italic);
  EXPECT_EQ(json("Vertical").get<WritingMode>(), WritingMode::Vertical);
  EXPECT_EQ(json("Justify").get<TextAlignment>(), TextAlignment::Justify);
  EXPECT_EQ(json("paint").get<RasterLayerKind>(), RasterLayerKind::Paint);
  EXPECT_EQ(json("paragraph").get<TextLayoutKind>(), TextLayoutKind::Paragraph);

  // Reading is case-sensitive; a wrong-case spelling, or a number in place of a string, throws
  // json::type_error.
  EXPECT_THROW(json("Italic").get<FontStyle>(), json::type_error);
  EXPECT_THROW(json("vertical").get<WritingMode>(), json::type_error);
  EXPECT_THROW(json("justify").get<TextAlignment>(), json::type_error);
  EXPECT_THROW(json(1).get<FontStyle>(), json::type_error);
  // The error names the refused text and lists every accepted spelling.
  EXPECT_EQ(parse_json_spelling<TextAlignment>("justify").error(),
            "unknown variant `justify`, expected one of `Start`, `Center`, `End`, `Justify`");

  // Null reads as an absent optional and an absent optional writes as null; a present value writes
  // as its plain spelling.
  EXPECT_EQ(json(nullptr).get<std::optional<WritingMode>>(), std::nullopt);
  EXPECT_EQ(json("Horizontal").get<std::optional<WritingMode>>(), WritingMode::Horizontal);
  EXPECT_EQ(json(std::optional<FontStyle>()), json(nullptr));
  json object = {{"mode", std::optional<WritingMode>(WritingMode::Vertical)}};
  EXPECT_EQ(object.dump(), R"({"mode":"Vertical"})");
}

}  // namespace
}  // namespace tovana::scene
