#pragma once
// The polygon of an entity, as the scope and mask rules read it.

#include "scene/components/spatial.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <vector>

namespace tovana::pipeline::geometry {

// The points of the entity's Geometry; empty when it has none.
scene::Result<std::vector<scene::Point>> points(const scene::Snapshot& snapshot,
                                                const scene::EntityId& entity);

}  // namespace tovana::pipeline::geometry
