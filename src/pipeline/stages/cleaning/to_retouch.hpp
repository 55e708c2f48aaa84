#pragma once
// The mark of a line whose text is drawn on the art, was not erased and waits for a retouch; the
// translation sits over it.

#include "base/encoding.hpp"
#include "scene/components/provenance.hpp"

#include <cstdint>
#include <string_view>

namespace tovana::pipeline::to_retouch {

struct ToRetouch {
  static constexpr std::string_view kKey = "dev.tovana.line.to-retouch";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  scene::Origin origin;
  // The line's block in page pixels.
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;

  bool set_origin(scene::Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<ToRetouch> read(base::Reader& r);

  friend bool operator==(const ToRetouch&, const ToRetouch&) = default;
};

}  // namespace tovana::pipeline::to_retouch
