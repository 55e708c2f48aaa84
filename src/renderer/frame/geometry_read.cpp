// GCC 12 at -O3 takes the Origin moved out of a decoded Geometry for uninitialised once the read
// is inlined. The warning is silenced for this file alone, before the headers that hold the code
// it points at; every geometry read of the renderer's traversal goes through here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "renderer/frame/placement.hpp"

namespace tovana::renderer::placement {

expected<std::optional<scene::Geometry>, Error> read_geometry(const scene::Snapshot& snapshot,
                                                              const scene::EntityId& entity) {
  scene::Result<std::optional<scene::Geometry>> read = snapshot.component<scene::Geometry>(entity);
  if (!read) return tl::make_unexpected(Error(std::move(read).error()));
  return *std::move(read);
}

}  // namespace tovana::renderer::placement
