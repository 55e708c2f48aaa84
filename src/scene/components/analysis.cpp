/*
 * Validates, encodes and decodes the analysis components and their parts. Every write starts with
 * revision 1 and writes the fields in declaration order. Every read checks that revision, reads
 * the fields back in the same order and stops at the first failure through TRY. Reads leave kinds
 * and confidences unchecked; the validate methods judge them afterwards.
 */
#include "scene/components/analysis.hpp"

#include "base/panic.hpp"
#include "scene/components/wire.hpp"

#include <cmath>

namespace tovana::scene {
namespace {

// Accepts finite values in the closed range 0 to 1, so 0 and 1 pass while NaN and both infinities
// fail.
bool valid_confidence(float v) {
  return std::isfinite(v) && v >= 0 && v <= 1;
}

}  // namespace

// The namespaced-name check runs before the constructor, so an invalid text yields the error and
// no kind.
Result<RegionKind> RegionKind::create(std::string_view text) {
  TRY(validate_namespaced(text, "region kind"));
  return RegionKind(std::string(text));
}

RegionKind RegionKind::builtin(std::string_view text) {
  // Only the six constants pass the assertion, and builtin skips the namespaced check that create
  // runs.
  TOVANA_ASSERT(text == kText || text == kBubble || text == kPanel || text == kSfx ||
                text == kMask || text == kUnknown);
  return RegionKind(std::string(text));
}

void RegionKind::write(base::Writer& w) const {
  w.revision(1);
  w.string(text_);
}

base::Decoded<RegionKind> RegionKind::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "RegionKind"));
  std::string text = TRY(r.string());
  return RegionKind(std::move(text));
}

Status Region::validate() const {
  TRY(origin.validate());
  TRY(validate_namespaced(kind.text(), "region kind"));
  // An absent label is accepted; a present one must pass the bounded-text test with limit 4096.
  if (label && !wire::bounded_text(*label, 4096)) {
    return make_unexpected(Error::invalid("region label is invalid"));
  }
  return {};
}

void Region::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  kind.write(w);
  // The lambda writes only a present label; how presence is marked is left to write_optional.
  wire::write_optional(w, label, [](base::Writer& out, const std::string& s) { out.string(s); });
}

base::Decoded<Region> Region::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Region"));
  Origin origin = TRY(Origin::read(r));
  RegionKind kind = TRY(RegionKind::read(r));
  auto label =
      TRY(wire::read_optional<std::string>(r, [](base::Reader& in) { return in.string(); }));
  return Region{std::move(origin), std::move(kind), std::move(label)};
}

void DetectionLabel::write(base::Writer& w) const {
  w.revision(1);
  kind.write(w);
  w.f32(confidence);
}

base::Decoded<DetectionLabel> DetectionLabel::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "DetectionLabel"));
  RegionKind kind = TRY(RegionKind::read(r));
  float confidence = TRY(r.f32());
  return DetectionLabel{std::move(kind), confidence};
}

Status DetectionAnalysis::validate() const {
  TRY(origin.validate());
  // All kinds are checked in one pass before any confidence, so a bad kind is reported even when
  // an earlier label has a bad confidence.
  for (const auto& label : labels)
    TRY(validate_namespaced(label.kind.text(), "region kind"));
  for (const auto& label : labels) {
    if (!valid_confidence(label.confidence)) {
      return make_unexpected(Error::invalid("detection confidence is invalid"));
    }
  }
  return {};
}

void DetectionAnalysis::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  // The label count goes before the labels, which read_sequence reads back as the sequence length.
  w.varint(labels.size());
  for (const auto& label : labels)
    label.write(w);
}

base::Decoded<DetectionAnalysis> DetectionAnalysis::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "DetectionAnalysis"));
  DetectionAnalysis out;
  out.origin = TRY(Origin::read(r));
  // A label takes at least its revision, the kind's revision and length, and the float.
  out.labels = TRY(wire::read_sequence<DetectionLabel>(r, 7, DetectionLabel::read));
  return out;
}

Status OcrAnalysis::validate() const {
  TRY(origin.validate());
  // The confidence, the quad count and every coordinate fold into one flag, so each failure gives
  // the same message; the outer loop stops once the flag turns false.
  bool ok = (!confidence || valid_confidence(*confidence)) && quads.size() <= kMaxQuads;
  for (std::size_t i = 0; ok && i < quads.size(); ++i) {
    for (const Point& p : quads[i])
      ok = ok && std::isfinite(p.x) && std::isfinite(p.y);
  }
  if (!ok) return make_unexpected(Error::invalid("OCR analysis is invalid"));
  return {};
}

void OcrAnalysis::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  wire::write_enum(w, direction);
  wire::write_optional(w, confidence, [](base::Writer& out, float v) { out.f32(v); });
  // Each quad is written as its four Points back to back, with no count or revision of its own,
  // matching the four Point::read calls in read.
  w.varint(quads.size());
  for (const Quad& quad : quads) {
    for (const Point& p : quad)
      p.write(w);
  }
}

base::Decoded<OcrAnalysis> OcrAnalysis::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "OcrAnalysis"));
  OcrAnalysis out;
  out.origin = TRY(Origin::read(r));
  // The 3 matches the number of TextDirection values.
  out.direction = TRY(wire::read_enum<TextDirection>(r, "TextDirection", 3));
  out.confidence = TRY(wire::read_optional<float>(r, [](base::Reader& in) { return in.f32(); }));
  out.quads = TRY(wire::read_sequence<Quad>(r, 4 * 17, [](base::Reader& in) -> base::Decoded<Quad> {
    Quad quad;
    // A failing Point read returns from the lambda, so read_sequence gets the error instead of a
    // partly filled quad.
    for (Point& p : quad)
      p = TRY(Point::read(in));
    return quad;
  }));
  return out;
}

}  // namespace tovana::scene
