/*
 * Serialises a ToRetouch mark as a revision number, then the origin, then the four block edges as
 * varints.
 */
#include "pipeline/stages/cleaning/to_retouch.hpp"

namespace tovana::pipeline::to_retouch {

void ToRetouch::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.varint(left);
  w.varint(top);
  w.varint(right);
  w.varint(bottom);
}

base::Decoded<ToRetouch> ToRetouch::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  // Fields are read in the order write puts them, and any revision but 1 is rejected.
  if (revision != 1) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "ToRetouch"));
  }
  ToRetouch out;
  out.origin = TRY(scene::Origin::read(r));
  out.left = TRY(r.varint32());
  out.top = TRY(r.varint32());
  out.right = TRY(r.varint32());
  out.bottom = TRY(r.varint32());
  return out;
}

}  // namespace tovana::pipeline::to_retouch
