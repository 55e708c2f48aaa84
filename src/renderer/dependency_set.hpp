#pragma once
// Collects the dependencies of one draft (or of a whole page) while compiling reads the scene,
// then freezes them into a shared dependency list.

#include "renderer/render_dependency.hpp"

#include <set>
#include <string>
#include <vector>

namespace tovana::renderer {

class DependencySet {
 public:
  void add(RenderDependency dependency) { items_.insert(std::move(dependency)); }
  void add_all(const DependencySet& other) { items_.insert(other.items_.begin(), other.items_.end()); }
  void add_all(const std::vector<RenderDependency>& list) { items_.insert(list.begin(), list.end()); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The sorted list, shared.
  RenderDependencies freeze() const;

 private:
  std::set<RenderDependency> items_;
};

// "Entity(<id>)", "Component(<id>, <key>)" and so on, for tests and logs.
std::string debug_string(const RenderDependency& dependency);

}  // namespace tovana::renderer
