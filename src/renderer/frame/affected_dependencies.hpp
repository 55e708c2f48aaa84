#pragma once
// The scene items one commit touched, in the terms of RenderDependency, so that an incremental
// update can ask of any dependency list whether it is stale.

#include "renderer/frame/render_dependency.hpp"
#include "renderer/text/error.hpp"
#include "scene/change.hpp"
#include "scene/snapshot.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovana::renderer {

class AffectedDependencies {
 public:
  // From a commit's change, reading the relations it inserted or re-valued in the snapshot taken
  // after it (a relation it names that the snapshot cannot read is a scene error). A removed
  // relation is no longer there to read; whoever followed it recorded its id.
  static expected<AffectedDependencies, Error> create(const scene::Snapshot& snapshot,
                                                      const scene::Change& change);

  // True when any dependency of the list is touched; always true after a change to the project's
  // own components. Blobs and font families never match: blobs are content-addressed and fonts
  // are no scene data.
  bool intersects(const std::vector<RenderDependency>& dependencies) const;

  bool all() const { return all_; }

 private:
  AffectedDependencies() = default;

  std::unordered_set<scene::EntityId> entities_;
  std::unordered_set<scene::EntityId> structure_;
  std::unordered_map<scene::EntityId, std::unordered_set<std::string>> components_;
  std::unordered_set<scene::RelationId> relations_;
  std::unordered_map<scene::EntityId, std::unordered_set<std::string>> relations_from_;
  std::unordered_map<scene::EntityId, std::unordered_set<std::string>> relations_to_;
  bool all_ = false;
};

}  // namespace tovana::renderer
