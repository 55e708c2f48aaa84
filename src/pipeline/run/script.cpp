/*
 * Encodes the three marks that script placement leaves on a page. Each record's write puts
 * revision 1 first and then its fields in a fixed order. Its read checks that revision through
 * expect_revision and then reads the same fields back in the same order. NotPlaced holds
 * NotPlacedLine records, each with its own revision, behind a count of lines.
 */
#include "pipeline/run/script.hpp"

namespace tovana::pipeline::script {
namespace {

// Any revision other than 1 is refused with the record's type name, so the bytes fail to decode
// instead of being read as this layout.
base::Decoded<void> expect_revision(base::Reader& r, std::string_view type) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) return make_unexpected(base::CodecError::invalid_revision(revision, type));
  return {};
}

}  // namespace

void FromScript::write(base::Writer& w) const {
  w.revision(1);
  w.string(file);
  w.string(day);
}

base::Decoded<FromScript> FromScript::read(base::Reader& r) {
  TRY(expect_revision(r, "FromScript"));
  FromScript out;
  out.file = TRY(r.string());
  out.day = TRY(r.string());
  return out;
}

void NotPlacedLine::write(base::Writer& w) const {
  w.revision(1);
  w.string(text);
  w.boolean(sfx);
}

base::Decoded<NotPlacedLine> NotPlacedLine::read(base::Reader& r) {
  TRY(expect_revision(r, "NotPlacedLine"));
  NotPlacedLine out;
  out.text = TRY(r.string());
  out.sfx = TRY(r.boolean());
  return out;
}

void NotPlaced::write(base::Writer& w) const {
  w.revision(1);
  // The count goes first so that read knows how many nested records follow. Each line then writes
  // its own revision.
  w.varint(lines.size());
  for (const NotPlacedLine& line : lines)
    line.write(w);
}

base::Decoded<NotPlaced> NotPlaced::read(base::Reader& r) {
  TRY(expect_revision(r, "NotPlaced"));
  NotPlaced out;
  // Grown as lines are read: the count itself is only checked against the bytes left.
  const std::uint64_t n = TRY(r.count());
  for (std::uint64_t i = 0; i < n; ++i) {
    NotPlacedLine line = TRY(NotPlacedLine::read(r));
    out.lines.push_back(std::move(line));
  }
  return out;
}

void CheckOrder::write(base::Writer& w) const {
  w.revision(1);
  w.varint(lines);
  w.varint(boxes);
}

base::Decoded<CheckOrder> CheckOrder::read(base::Reader& r) {
  TRY(expect_revision(r, "CheckOrder"));
  CheckOrder out;
  out.lines = TRY(r.varint32());
  out.boxes = TRY(r.varint32());
  return out;
}

}  // namespace tovana::pipeline::script
