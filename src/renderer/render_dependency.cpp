#include "renderer/render_dependency.hpp"

#include <algorithm>

namespace tovana::renderer {
namespace {

// The variant's own order (index, then data), comparing the data of one alternative directly.
bool less(const RenderDependency& a, const RenderDependency& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return x < *std::get_if<T>(&b);
      },
      a);
}

}  // namespace

RenderDependencies make_dependencies(std::vector<RenderDependency> items) {
  std::sort(items.begin(), items.end(), less);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return std::make_shared<const std::vector<RenderDependency>>(std::move(items));
}

DependencyList DependencySet::freeze() const {
  std::vector<const RenderDependency*> order;
  order.reserve(items_.size());
  for (const RenderDependency& item : items_)
    order.push_back(&item);
  std::sort(order.begin(), order.end(),
            [](const RenderDependency* a, const RenderDependency* b) { return less(*a, *b); });
  std::vector<RenderDependency> out;
  out.reserve(order.size());
  for (const RenderDependency* item : order) {
    if (out.empty() || less(out.back(), *item)) out.push_back(*item);
  }
  return std::make_shared<const std::vector<RenderDependency>>(std::move(out));
}

}  // namespace tovana::renderer
