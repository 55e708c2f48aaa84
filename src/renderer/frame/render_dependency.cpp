#include "renderer/frame/render_dependency.hpp"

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

// The order of two items of one alternative whose ids agree in their first sixteen bytes: the
// ids of the scene are that long, so only a blob's remaining bytes and the strings are left.
int tail_compare(const RenderDependency& a, const RenderDependency& b) {
  return std::visit(
      [&b](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        const T& y = *std::get_if<T>(&b);
        if constexpr (std::is_same_v<T, dependency::Component>) {
          return x.key.compare(y.key);
        } else if constexpr (std::is_same_v<T, dependency::RelationsFrom> ||
                             std::is_same_v<T, dependency::RelationsTo>) {
          return x.kind.compare(y.kind);
        } else if constexpr (std::is_same_v<T, dependency::Blob>) {
          const auto order = x.id <=> y.id;
          return order < 0 ? -1 : order > 0 ? 1 : 0;
        } else if constexpr (std::is_same_v<T, dependency::Family>) {
          return x.name.compare(y.name);
        } else {
          static_assert(sizeof(x.id.bytes()) == 16);
          return 0;
        }
      },
      a);
}

// Negative, zero or positive as a is ordered before, alike or after b.
int compare(const Keyed& a, const Keyed& b) {
  if (a.index != b.index) return a.index < b.index ? -1 : 1;
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return tail_compare(*a.item, *b.item);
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
  std::sort(order.begin(), order.end(),
            [](const Keyed& a, const Keyed& b) { return compare(a, b) < 0; });
  std::vector<RenderDependency> out;
  out.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || compare(order[i - 1], order[i]) != 0) out.push_back(*order[i].item);
  }
  return std::make_shared<const std::vector<RenderDependency>>(std::move(out));
}

}  // namespace tovana::renderer
