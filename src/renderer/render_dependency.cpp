#include "renderer/render_dependency.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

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

// An item with the first sixteen bytes of its id read as two big-endian words: comparing the
// words orders ids as their bytes do, and only equal words need the full comparison.
struct Keyed {
  std::size_t index;
  std::uint64_t high;
  std::uint64_t low;
  const RenderDependency* item;
};

template <std::size_t N>
Keyed keyed_on(const RenderDependency& item, const std::array<std::uint8_t, N>& bytes) {
  static_assert(N >= 16);
  std::uint64_t high = 0, low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = high << 8 | bytes[i];
    low = low << 8 | bytes[8 + i];
  }
  return Keyed{item.index(), high, low, &item};
}

Keyed keyed(const RenderDependency& item) {
  return std::visit(
      [&item](const auto& d) -> Keyed {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, dependency::Family>) {
          return Keyed{item.index(), 0, 0, &item};
        } else {
          return keyed_on(item, d.id.bytes());
        }
      },
      item);
}

}  // namespace

RenderDependencies make_dependencies(std::vector<RenderDependency> items) {
  std::sort(items.begin(), items.end(), less);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return std::make_shared<const std::vector<RenderDependency>>(std::move(items));
}

DependencyList DependencySet::freeze() const {
  std::vector<Keyed> order;
  order.reserve(items_.size());
  for (const RenderDependency& item : items_)
    order.push_back(keyed(item));
  std::sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.index != b.index) return a.index < b.index;
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return less(*a.item, *b.item);
  });
  std::vector<RenderDependency> out;
  out.reserve(order.size());
  for (const Keyed& k : order) {
    if (out.empty() || less(out.back(), *k.item)) out.push_back(*k.item);
  }
  return std::make_shared<const std::vector<RenderDependency>>(std::move(out));
}

}  // namespace tovana::renderer
