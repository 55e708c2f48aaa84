/*
 * Validates and encodes the project skeleton: Project, Page, EntityOrigin, RelationKind and
 * Relation. Each write opens with revision 1 and writes its fields in declaration order. Each read
 * expects that revision and reads the same order back without judging the values. Relation kinds
 * pass validate_namespaced in create and in Relation::validate, while read takes any stored text.
 */
#include "scene/components/structure.hpp"

#include "base/panic.hpp"
#include "scene/components/wire.hpp"

#include <algorithm>
#include <cmath>

namespace tovana::scene {
namespace {

// NaN and infinity fail isfinite, and 0 or a negative size fails the comparison.
bool valid_size(double v) {
  return std::isfinite(v) && v > 0;
}

}  // namespace

Status Project::validate() const {
  if (source_language) TRY(source_language->validate());
  for (const auto& tag : editions)
    TRY(tag.validate());
  // A sorted copy finds duplicates while editions keeps the order the editions were made. For
  // example, fr, en, fr sorts to en, fr, fr, and adjacent_find stops at the first fr.
  std::vector<LanguageTag> sorted = editions;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return make_unexpected(Error::invalid("editions contain duplicates"));
  }
  return {};
}

void Project::write(base::Writer& w) const {
  w.revision(1);
  wire::write_optional(w, source_language,
                       [](base::Writer& out, const LanguageTag& tag) { tag.write(out); });
  w.varint(editions.size());
  for (const auto& tag : editions)
    tag.write(w);
}

base::Decoded<Project> Project::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Project"));
  Project out;
  out.source_language = TRY(wire::read_optional<LanguageTag>(r, LanguageTag::read));
  // A tag takes at least its revision and its length.
  out.editions = TRY(wire::read_sequence<LanguageTag>(r, 2, LanguageTag::read));
  return out;
}

Status Page::validate() const {
  // Label and both sizes share one error, so the message does not say which of them failed.
  if (!wire::bounded_text(label, 4096) || !valid_size(width) || !valid_size(height)) {
    return make_unexpected(Error::invalid("page label or dimensions are invalid"));
  }
  return {};
}

void Page::write(base::Writer& w) const {
  w.revision(1);
  w.string(label);
  w.f64(width);
  w.f64(height);
}

base::Decoded<Page> Page::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Page"));
  Page out;
  out.label = TRY(r.string());
  out.width = TRY(r.f64());
  out.height = TRY(r.f64());
  return out;
}

void EntityOrigin::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
}

base::Decoded<EntityOrigin> EntityOrigin::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "EntityOrigin"));
  Origin origin = TRY(Origin::read(r));
  return EntityOrigin{std::move(origin)};
}

Result<RelationKind> RelationKind::create(std::string_view text) {
  TRY(validate_namespaced(text, "relation kind"));
  return RelationKind(std::string(text));
}

RelationKind RelationKind::builtin(std::string_view text) {
  // Accepts exactly the five built-in constants; any other text trips the assertion.
  TOVANA_ASSERT(text == kInside || text == kFitsTo || text == kFlowsIn || text == kPresents ||
                text == kRecognizedFrom);
  return RelationKind(std::string(text));
}

void RelationKind::write(base::Writer& w) const {
  w.revision(1);
  w.string(text_);
}

base::Decoded<RelationKind> RelationKind::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "RelationKind"));
  std::string text = TRY(r.string());
  // Built without validate_namespaced, so a stored kind that create would refuse still reads.
  return RelationKind(std::move(text));
}

Status Relation::validate(const ReferenceContext& context) const {
  TRY(origin.validate());
  // The kind is checked again because read may have produced one that create would refuse.
  TRY(validate_namespaced(kind.text(), "relation kind"));
  // Both endpoints must exist in the context; if either is missing the same error is returned.
  if (!context.has_entity(source) || !context.has_entity(target)) {
    return make_unexpected(Error::invalid("relation endpoint is missing"));
  }
  return {};
}

void Relation::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  kind.write(w);
  source.write(w);
  target.write(w);
}

base::Decoded<Relation> Relation::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Relation"));
  Origin origin = TRY(Origin::read(r));
  RelationKind kind = TRY(RelationKind::read(r));
  EntityId source = TRY(EntityId::read(r));
  EntityId target = TRY(EntityId::read(r));
  return Relation{std::move(origin), std::move(kind), source, target};
}

}  // namespace tovana::scene
