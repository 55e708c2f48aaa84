#pragma once
// Telling the text regions a user outlined by hand from those detection found.

#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

namespace tovana::pipeline::outline {

// Whether the entity is a text region whose origin is the user; a bubble the user drew is not.
scene::Result<bool> is_manual(const scene::Snapshot& snapshot, const scene::EntityId& entity);

}  // namespace tovana::pipeline::outline
