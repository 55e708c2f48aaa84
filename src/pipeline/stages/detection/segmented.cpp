/*
 * Stores and checks the segmentation mark. Segmented is encoded field by field under revision 1,
 * and mask_signature turns the boxes from mask::masks into a stable text that segmented_as_masked
 * compares with the stored one.
 */
#include "pipeline/stages/detection/segmented.hpp"

#include "pipeline/stages/detection/mask.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tovana::pipeline::segmented {

// The field order here must match read below, which refuses any revision other than 1.
void Segmented::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.string(signature);
  w.string(image_hash);
}

base::Decoded<Segmented> Segmented::read(base::Reader& r) {
  const std::uint16_t revision = TRY(r.revision());
  if (revision != 1) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "Segmented"));
  }
  Segmented out;
  out.origin = TRY(scene::Origin::read(r));
  out.signature = TRY(r.string());
  out.image_hash = TRY(r.string());
  return out;
}

namespace {

// Whole pixels, halves to the even neighbour (the rounding mode in force is to nearest).
std::string whole(double v) {
  // For example 2.5 gives "2", 3.5 gives "4" and 40.6 gives "41".
  return fmt::format("{:.0f}", std::nearbyint(v));
}

}  // namespace

scene::Result<std::string> mask_signature(const scene::Snapshot& snapshot,
                                          const scene::EntityId& page) {
  const std::vector<mask::Box> boxes = TRY(mask::masks(snapshot, page));
  std::vector<std::string> texts;
  texts.reserve(boxes.size());
  for (const mask::Box& b : boxes) {
    texts.push_back(fmt::format("{},{},{},{}", whole(b[0]), whole(b[1]), whole(b[2]), whole(b[3])));
  }
  // Sorting makes the signature independent of the order in which entities are listed, so
  // reordering masks alone does not make detection run again.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ';';
    out += t;
  }
  return out;
}

scene::Result<bool> segmented_as_masked(const scene::Snapshot& snapshot,
                                        const scene::EntityId& page) {
  const std::optional<Segmented> mark = TRY(snapshot.component<Segmented>(page));
  if (!mark) return false;
  const scene::Result<std::string> now = mask_signature(snapshot, page);
  // A signature failure counts as changed masks, so detection runs again instead of being skipped.
  if (!now) return false;
  return mark->signature == *now;
}

}  // namespace tovana::pipeline::segmented
