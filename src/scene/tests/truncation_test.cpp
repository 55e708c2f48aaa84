// Every prefix of a valid payload is refused with a codec error and nothing else: no crash, no
// value, and (under the sanitizer run, whose leak checker is on) nothing left allocated by a read
// that stopped halfway through a value it was building.

#include "helpers.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"

#include <string>

namespace tovana::scene::truncation_test {
namespace {

using testing::Bytes;

// A generated origin, so that every value carries the producer, detail and confidence.
Origin stamped() {
  return Origin::generated(testing::generation("dev.tovana.pipeline.ocr", "line 3", 0.75f));
}

// The result is unwrapped with value(), so this is given only text that create accepts.
LanguageTag tag(std::string_view text) {
  return LanguageTag::create(text).value();
}

RegionKind region_kind(std::string_view text) {
  return RegionKind::create(text).value();
}

// Cuts the encoded value at every length short of its end and decodes each prefix.
template <Component T>
void expect_every_prefix_refused(const T& value) {
  // Names the component key in every failure, since one test runs this check for many types.
  SCOPED_TRACE(std::string(T::kKey));
  // accept_all lets any entity or blob reference through, so a failure can come only from the
  // bytes.
  const ComponentRecord full = codec::encode(value, ReferenceContext::accept_all()).value();
  const Bytes payload(full.payload().begin(), full.payload().end());
  // At least two bytes, so cuts are made at lengths other than zero too.
  ASSERT_GT(payload.size(), 1u);
  // A payload of n bytes gives n cuts, at lengths 0 to n − 1. Page{"page 12", 800, 1200} takes 1 +
  // 1 + 7 + 8 + 8 = 25 bytes and is cut at 0 to 24.
  for (std::size_t length = 0; length < payload.size(); ++length) {
    // Only the payload is cut. The full record's entity and blob lists are kept, so each prefix
    // fails for its length alone, and the record must still be creatable from a short payload.
    const ComponentRecord cut =
        ComponentRecord::create(
            T::kSchema,
            Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)),
            {full.entities().begin(), full.entities().end()},
            {full.blobs().begin(), full.blobs().end()})
            .value();
    auto decoded = codec::decode<T>(cut, ReferenceContext::accept_all());
    // ASSERT ends the check at the first prefix that decodes and reports its length.
    ASSERT_FALSE(decoded.has_value()) << "a prefix of " << length << " bytes decoded";
    const Error& error = decoded.error();
    // The error must be of the codec kind, not any other kind of Error.
    EXPECT_TRUE(error.is<Error::Codec>()) << length << " bytes: " << error.debug_string();
  }
  // The whole payload still reads, so the cuts above failed for being short and nothing else.
  const ComponentRecord whole =
      ComponentRecord::create(T::kSchema, payload, {full.entities().begin(), full.entities().end()},
                              {full.blobs().begin(), full.blobs().end()})
          .value();
  EXPECT_TRUE(codec::decode<T>(whole, ReferenceContext::accept_all()).has_value());
}

// Makes one call per component type, each carrying a generated origin where the type has one.
TEST(Truncation, EveryPrefixOfEveryComponentTypeIsACodecError) {
  expect_every_prefix_refused(Project{tag("ja"), {tag("en"), tag("fr")}});
  expect_every_prefix_refused(Page{"page 12", 800, 1200});
  expect_every_prefix_refused(EntityOrigin{stamped()});
  expect_every_prefix_refused(Group{stamped(), "panel 1"});
  expect_every_prefix_refused(TextGroup{tag("en")});

  Geometry geometry = Geometry::rectangle(1, 2, 30, 40);
  geometry.origin = stamped();
  expect_every_prefix_refused(geometry);
  expect_every_prefix_refused(Visibility{stamped(), false, 0.5f});

  expect_every_prefix_refused(RasterLayer{stamped(), "cleanup", RasterLayerKind::Cleanup});
  expect_every_prefix_refused(TextLayout{stamped(), TextLayoutKind::Paragraph, 12.5f});
  // Every field of Typography is set, so each optional and the extensions map add bytes that get
  // cut.
  Typography typography;
  typography.origin = stamped();
  typography.preferred_font = "Comic Serif";
  typography.font_weight = 700;
  typography.font_style = FontStyle::Italic;
  typography.size = 24;
  typography.auto_fit = true;
  typography.color = Rgba{1, 2, 3, 255};
  typography.stroke_color = Rgba{255, 255, 255, 255};
  typography.stroke_width = 2;
  typography.alignment = TextAlignment::Center;
  typography.writing_mode = WritingMode::Vertical;
  typography.extensions = {{"dev.tovana.kerning", "tight"}, {"dev.tovana.leading", "1.1"}};
  typography.line_height = 1.4f;
  typography.letter_spacing = 0.1f;
  expect_every_prefix_refused(typography);

  expect_every_prefix_refused(SourceText{{"こんにちは", stamped()}, tag("ja")});
  expect_every_prefix_refused(TextContent{stamped()});
  expect_every_prefix_refused(Translation{{"hello", stamped()}, tag("en")});
  expect_every_prefix_refused(TextRole{stamped(), "dev.tovana.text.speech"});

  expect_every_prefix_refused(Region{stamped(), region_kind("dev.tovana.region.bubble"), "left"});
  expect_every_prefix_refused(DetectionAnalysis{stamped(),
                                                {{region_kind("dev.tovana.region.bubble"), 0.9f},
                                                 {region_kind("dev.tovana.region.text"), 0.4f}}});
  OcrAnalysis ocr;
  ocr.origin = stamped();
  ocr.direction = TextDirection::Vertical;
  ocr.confidence = 0.8f;
  // There are two quads, so a cut can fall between list elements as well as inside one.
  ocr.quads = {Quad{Point{0, 0}, Point{10, 0}, Point{10, 5}, Point{0, 5}},
               Quad{Point{0, 6}, Point{10, 6}, Point{10, 11}, Point{0, 11}}};
  expect_every_prefix_refused(ocr);

  Assets assets;
  // Two assets, one with both dimensions and one with neither, so both option states and a
  // two-entry map are cut.
  assets.assets.emplace(
      AssetRole::create("source").value(),
      Asset{stamped(), testing::blob(1), "image/png", AssetMetadata{640, 480, {{"dpi", "300"}}}});
  assets.assets.emplace(AssetRole::create("text-free").value(),
                        Asset{stamped(), testing::blob(2), "image/webp",
                              AssetMetadata{std::nullopt, std::nullopt, {{"areas", "[]"}}}});
  expect_every_prefix_refused(assets);
}

}  // namespace
}  // namespace tovana::scene::truncation_test
