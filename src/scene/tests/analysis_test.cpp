/*
 * Tests of the analysis components: region kinds, regions, detection and OCR analyses, and text
 * direction. Each test checks validate() at its boundaries by comparing messages through
 * message_of, round-trips values through encoded and read_bytes, and feeds byte sequences to
 * read_error to pin the exact decode error text. Validation and decoding are tested apart because
 * reading can produce values that validation later refuses.
 */
#include "scene/components/analysis.hpp"

#include "helpers.hpp"

#include <cmath>
#include <limits>

namespace tovana::scene {
namespace {

using namespace testing;

// Unwraps with value(), so it suits only texts that create accepts.
RegionKind kind(std::string_view text) {
  return RegionKind::create(text).value();
}

TEST(AnalysisComponents, RegionKinds) {
  EXPECT_EQ(RegionKind::builtin(RegionKind::kBubble).text(), "dev.tovana.region.bubble");
  std::string long_kind = "a.";
  long_kind.resize(256, 'k');
  // A kind without a dot, one with an empty segment, and one of 256 characters ("a." padded with
  // 'k') are all refused, each with its text quoted in the message.
  for (const std::string& text : std::vector<std::string>{"text", "dev..text", long_kind}) {
    EXPECT_EQ(RegionKind::create(text).error().message(), invalid("invalid region kind: " + text));
  }
  EXPECT_EQ(read_error<RegionKind>({2}), deserialize("Invalid revision `2` for type `RegionKind`"));
}

TEST(AnalysisComponents, Region) {
  const std::string bad = invalid("region label is invalid");
  auto region = [](std::optional<std::string> label) {
    return Region{ocr_origin(), RegionKind::builtin(RegionKind::kText), std::move(label)};
  };
  EXPECT_EQ(message_of(region(std::nullopt).validate()), kOk);
  // Labels may be absent or empty; 4096 characters pass, 4097 fail, and an embedded NUL fails.
  EXPECT_EQ(message_of(region("").validate()), kOk);
  EXPECT_EQ(message_of(region(std::string(4096, 'l')).validate()), kOk);
  EXPECT_EQ(message_of(region(std::string(4097, 'l')).validate()), bad);
  EXPECT_EQ(message_of(region(std::string("a\0", 2)).validate()), bad);

  Region stored = region("bubble");
  EXPECT_EQ(read_bytes<Region>(encoded(stored)).value(), stored);
  // read_bytes accepts the kind "text", which create refuses, so that rule is enforced only when
  // validate runs on the decoded value.
  stored.kind = read_bytes<RegionKind>({1, 4, 't', 'e', 'x', 't'}).value();
  EXPECT_EQ(message_of(stored.validate()), invalid("invalid region kind: text"));
  EXPECT_EQ(read_error<Region>({2}), deserialize("Invalid revision `2` for type `Region`"));
}

TEST(AnalysisComponents, DetectionAnalysis) {
  const std::string bad = invalid("detection confidence is invalid");
  auto with = [](float confidence) {
    return DetectionAnalysis{ocr_origin(), {{RegionKind::builtin(RegionKind::kText), confidence}}};
  };
  EXPECT_EQ(message_of(DetectionAnalysis{ocr_origin(), {}}.validate()), kOk);
  // The range includes both 0 and 1, and -0.0f compares equal to 0, so it passes; values just
  // outside the range, infinity and NaN all fail.
  for (float c : {0.0f, 1.0f, -0.0f, 0.5f})
    EXPECT_EQ(message_of(with(c).validate()), kOk);
  for (float c : {-0.1f, 1.0000001f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(message_of(with(c).validate()), bad);
  }
  // Every kind is judged before any confidence.
  DetectionAnalysis mixed{ocr_origin(),
                          {{kind("dev.tovana.region.text"), 2.0f},
                           {read_bytes<RegionKind>({1, 3, 's', 'f', 'x'}).value(), 1.0f}}};
  // The first label's confidence of 2.0f is out of range, yet the error names the second label's
  // kind, sfx.
  EXPECT_EQ(message_of(mixed.validate()), invalid("invalid region kind: sfx"));

  DetectionAnalysis two{
      ocr_origin(), {{kind("dev.tovana.region.text"), 0.9f}, {kind("dev.tovana.region.sfx"), 1}}};
  EXPECT_EQ(read_bytes<DetectionAnalysis>(encoded(two)).value(), two);
  // The failing revision belongs to the nested label, so the message names DetectionLabel rather
  // than DetectionAnalysis.
  EXPECT_EQ(read_error<DetectionAnalysis>({1, 1, 0, 1, 2}),
            deserialize("Invalid revision `2` for type `DetectionLabel`"));
}

TEST(AnalysisComponents, OcrAnalysis) {
  OcrAnalysis empty{Origin::user(), TextDirection::Unknown, std::nullopt, {}};
  EXPECT_EQ(message_of(empty.validate()), kOk);
  // revision, origin, direction (revision and index), no confidence, no quadrilaterals.
  EXPECT_EQ(encoded(empty), (Bytes{1, 1, 0, 1, 0, 0, 0}));

  OcrAnalysis read{ocr_origin(),
                   TextDirection::Vertical,
                   0.75f,
                   {Quad{Point{0, 0}, Point{1, 0}, Point{1, 1}, Point{0, 1}}}};
  Bytes bytes = encoded(read);
  EXPECT_EQ(bytes.size(), 1 + 30 + 2 + 5 + 1 + 4 * 17u);
  EXPECT_EQ(read_bytes<OcrAnalysis>(bytes).value(), read);

  const std::string bad = invalid("OCR analysis is invalid");
  OcrAnalysis broken = read;
  // A non-finite quad point and a confidence of 1.5 give the same general message, so these checks
  // cannot tell which rule tripped.
  broken.quads[0][2].x = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(broken.validate()), bad);
  broken = read;
  broken.confidence = 1.5f;
  EXPECT_EQ(message_of(broken.validate()), bad);

  // Too large to encode under the payload limit, so only validation sees these.
  OcrAnalysis many{Origin::user(), TextDirection::Horizontal, std::nullopt, {}};
  // 1,000,000 quads is the largest count validate accepts; one more is refused.
  many.quads.assign(1'000'000, Quad{});
  EXPECT_EQ(message_of(many.validate()), kOk);
  many.quads.emplace_back();
  EXPECT_EQ(message_of(many.validate()), bad);
}

TEST(AnalysisComponents, TextDirection) {
  const TextDirection directions[] = {TextDirection::Unknown, TextDirection::Horizontal,
                                      TextDirection::Vertical};
  // Discriminants 0 to 2 map to the enum in declaration order; 3 is refused with the enum named.
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_bytes<OcrAnalysis>({1, 1, 0, 1, i, 0, 0})->direction, directions[i]);
  }
  EXPECT_EQ(read_error<OcrAnalysis>({1, 1, 0, 1, 3, 0, 0}),
            deserialize("Invalid discriminant `3` for enum `TextDirection` revision `1`"));
  EXPECT_EQ(read_error<OcrAnalysis>({1, 1, 0, 2, 0}),
            deserialize("Invalid revision `2` for type `TextDirection`"));
  Bytes wide{1, 1, 0, 1, 253, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  // Only the error kind is compared for this overflowing input.
  EXPECT_EQ(read_bytes<OcrAnalysis>(wide).error().kind(), base::CodecError::Kind::IntegerOverflow);
  // The option byte 3 is refused, with its value quoted.
  EXPECT_EQ(read_error<OcrAnalysis>({1, 1, 0, 1, 0, 3}), deserialize("Invalid option value 3"));
}

}  // namespace
}  // namespace tovana::scene
