#pragma once
// The mark of a page that the online service segmented, and with which masks.
//
// The user may paint masks over parts of a page before it is sent; the service then segmented
// what was left. The mark keeps the mask signature of that moment, so that detection runs again
// once the masks change (adding or removing one, or moving one by a whole pixel).

#include "base/encoding.hpp"
#include "scene/components/provenance.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <string>
#include <string_view>

namespace tovana::pipeline::segmented {

struct Segmented {
  static constexpr std::string_view kKey = "dev.tovana.page.segmented";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  scene::Origin origin;
  std::string signature;
  // Lower-case hexadecimal SHA-256 of the image bytes sent to the service; empty when unknown.
  std::string image_hash;

  bool set_origin(scene::Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Segmented> read(base::Reader& r);

  friend bool operator==(const Segmented&, const Segmented&) = default;
};

// Each mask box of the page as "x0,y0,x1,y1" in whole pixels (halves to even), sorted by bytes
// and joined by ";"; empty for a page without masks.
scene::Result<std::string> mask_signature(const scene::Snapshot& snapshot,
                                          const scene::EntityId& page);

// Whether the page was segmented under the masks it has now. A failure to compute the signature
// answers false; a failure to read the mark is returned.
scene::Result<bool> segmented_as_masked(const scene::Snapshot& snapshot,
                                        const scene::EntityId& page);

}  // namespace tovana::pipeline::segmented
