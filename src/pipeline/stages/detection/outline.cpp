/*
 * Reads only the entity's Region component: a missing component, or any kind other than text,
 * answers false without looking at the origin.
 */
#include "pipeline/stages/detection/outline.hpp"

#include "scene/components/analysis.hpp"

namespace tovana::pipeline::outline {

scene::Result<bool> is_manual(const scene::Snapshot& snapshot, const scene::EntityId& entity) {
  const std::optional<scene::Region> region = TRY(snapshot.component<scene::Region>(entity));
  if (!region || region->kind.text() != scene::RegionKind::kText) return false;
  return region->origin.is_user();
}

}  // namespace tovana::pipeline::outline
