#include "pipeline/run/geometry.hpp"

#include "scene/codec.hpp"

namespace tovana::pipeline::geometry {

// Decodes the record directly: going through an optional Geometry makes GCC 12 warn falsely
// about its uninitialised detail text.
scene::Result<std::vector<scene::Point>> points(const scene::Snapshot& snapshot,
                                                const scene::EntityId& entity) {
  const scene::ComponentRecord* record =
      TRY(snapshot.state().component(entity, scene::Geometry::kKey));
  if (record == nullptr) return std::vector<scene::Point>();
  scene::Geometry value =
      TRY(scene::codec::decode<scene::Geometry>(*record, snapshot.reference_check()));
  return std::move(value.points);
}

}  // namespace tovana::pipeline::geometry
