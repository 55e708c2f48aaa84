#include "renderer/render_dependency.hpp"

#include <algorithm>

namespace tovana::renderer {

RenderDependencies make_dependencies(std::vector<RenderDependency> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return std::make_shared<const std::vector<RenderDependency>>(std::move(items));
}

}  // namespace tovana::renderer
