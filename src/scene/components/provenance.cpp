/*
 * Checks and encodes Origin. The Origin and its nested Generation both use kRevision, and each
 * optional Generation field is a presence flag followed by the value only when the flag is set.
 */
#include "scene/components/provenance.hpp"

#include "scene/components/wire.hpp"

#include <cmath>

namespace tovana::scene {
namespace {

constexpr std::uint16_t kRevision = 1;
constexpr std::size_t kDetailLimit = 4096;

}  // namespace

Status Origin::validate() const {
  const Generation* g = generation();
  // The user origin has nothing to check and is always valid.
  if (g == nullptr) return {};
  TRY(validate_namespaced(g->producer.text(), "producer"));
  bool detail_ok = !g->detail || (g->detail->size() <= kDetailLimit &&
                                  g->detail->find('\0') == std::string::npos);
  // 0.5 passes, while NaN, -0.1 and 1.5 each fail and give the shared metadata error.
  bool confidence_ok = !g->confidence || (std::isfinite(*g->confidence) && *g->confidence >= 0.0f &&
                                          *g->confidence <= 1.0f);
  if (!detail_ok || !confidence_ok) {
    return make_unexpected(Error::invalid("generation metadata is invalid"));
  }
  return {};
}

void Origin::write(base::Writer& w) const {
  w.revision(kRevision);
  const Generation* g = generation();
  if (g == nullptr) {
    w.variant(0);
    return;
  }
  w.variant(1);
  w.revision(kRevision);
  g->producer.write(w);
  w.presence(g->detail.has_value());
  if (g->detail) w.string(*g->detail);
  w.presence(g->confidence.has_value());
  if (g->confidence) w.f32(*g->confidence);
}

base::Decoded<Origin> Origin::read(base::Reader& r) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != kRevision) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "Origin"));
  }
  std::uint32_t variant = TRY(r.variant());
  if (variant == 0) return Origin();
  // Any index other than 0 and 1 is refused, and the error carries the revision it was read under.
  if (variant != 1) {
    return make_unexpected(base::CodecError::invalid_discriminant(variant, "Origin", revision));
  }
  TRY(wire::expect_revision(r, kRevision, "Generation"));
  ProducerId producer = TRY(ProducerId::read(r));
  std::optional<std::string> detail;
  if (TRY(r.presence())) detail = TRY(r.string());
  std::optional<float> confidence;
  if (TRY(r.presence())) confidence = TRY(r.f32());
  // Returned unvalidated: an overlong detail or an out-of-range confidence is caught only by
  // validate.
  return Origin(Generation{std::move(producer), std::move(detail), confidence});
}

}  // namespace tovana::scene
