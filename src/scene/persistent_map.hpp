#pragma once
// A persistent, structurally shared hash map: a hash array mapped trie with reference-counted
// nodes (the compressed CHAMP layout, in which each node keeps its entries and its sub-nodes in
// two separate bitmap-indexed arrays).
//
// Copying a map copies one pointer, whatever its size. A write copies only the nodes on the path
// from the root to the entry it changes, and only those still referenced by another copy: a node
// that this map alone holds is changed in place. A copy taken before a write never sees it.
// Reference counts are atomic, so different copies may be read and written on different threads;
// one map value is written by one thread at a time.
//
// Each level consumes 5 bits of the 64-bit hash; keys whose hashes agree in all 64 bits share a
// collision node at the bottom. After an erase the trie is brought back to its canonical form (a
// sub-node left with one entry is folded into its parent), so the shape depends only on the keys.
// Iteration order follows the hash bits and is unspecified.

#include "base/panic.hpp"
#include "scene/copy_on_write.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tovana::scene {

template <class K, class V, class Hash = std::hash<K>>
class PersistentMap {
 public:
  PersistentMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value under `key`, or null. Valid until this map is next written.
  const V* find(const K& key) const {
    const Node* node = root_.get();
    const std::uint64_t hash = hash_of(key);
    for (unsigned shift = 0; node != nullptr; shift += kBits) {
      if (shift >= kHashBits) {
        for (const auto& entry : node->data) {
          if (entry.first == key) return &entry.second;
        }
        return nullptr;
      }
      const std::uint32_t bit = bit_of(hash, shift);
      if (node->datamap & bit) {
        const auto& entry = node->data[index_of(node->datamap, bit)];
        return entry.first == key ? &entry.second : nullptr;
      }
      if (!(node->nodemap & bit)) return nullptr;
      node = node->children[index_of(node->nodemap, bit)].get();
    }
    return nullptr;
  }

  bool contains(const K& key) const { return find(key) != nullptr; }

  // The value under `key` for writing, or null when absent. The path to it is made private to
  // this map first, so other copies keep the old value.
  V* find_mut(const K& key) {
    if (!contains(key)) return nullptr;
    const std::uint64_t hash = hash_of(key);
    NodePtr* slot = &root_;
    for (unsigned shift = 0;; shift += kBits) {
      scene::make_private(*slot);
      Node* node = slot->get();
      if (shift >= kHashBits) {
        for (auto& entry : node->data) {
          if (entry.first == key) return &entry.second;
        }
        TOVANA_PANIC("persistent map lost a key it contains");
      }
      const std::uint32_t bit = bit_of(hash, shift);
      if (node->datamap & bit) return &node->data[index_of(node->datamap, bit)].second;
      slot = &node->children[index_of(node->nodemap, bit)];
    }
  }

  // Puts `value` under `key`; true when the key was new, false when a value was replaced.
  bool insert_or_assign(const K& key, V value) {
    if (!root_) root_ = std::make_shared<Node>();
    const bool added = insert(root_, 0, hash_of(key), key, std::move(value));
    if (added) ++size_;
    return added;
  }

  // Removes `key` and returns its value; none, changing nothing, when the key is absent.
  std::optional<V> erase(const K& key) {
    if (!contains(key)) return std::nullopt;
    V removed = remove(root_, 0, hash_of(key), key);
    if (--size_ == 0) root_.reset();
    return removed;
  }

  // Calls f(key, value) for every entry, in the map's unspecified order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) visit(*root_, f);
  }

  // For tests: whether the two maps share their root node (one is an unchanged copy of the
  // other).
  bool shares_root_with(const PersistentMap& other) const { return root_ == other.root_; }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  struct Node {
    std::uint32_t datamap = 0;
    std::uint32_t nodemap = 0;
    // Entries in the order of their bits; in a collision node, in insertion order.
    std::vector<std::pair<K, V>> data;
    std::vector<NodePtr> children;
  };

  static constexpr unsigned kBits = 5;
  static constexpr unsigned kHashBits = 64;

  static std::uint64_t hash_of(const K& key) { return static_cast<std::uint64_t>(Hash{}(key)); }
  static std::uint32_t bit_of(std::uint64_t hash, unsigned shift) {
    return std::uint32_t{1} << ((hash >> shift) & 31u);
  }
  static std::size_t index_of(std::uint32_t map, std::uint32_t bit) {
    return static_cast<std::size_t>(std::popcount(map & (bit - 1)));
  }

  // A new node holding two entries whose hashes agree on every level above `shift`.
  static NodePtr pair_node(unsigned shift, std::uint64_t h1, std::pair<K, V> e1, std::uint64_t h2,
                           std::pair<K, V> e2) {
    auto node = std::make_shared<Node>();
    if (shift >= kHashBits) {
      node->data.push_back(std::move(e1));
      node->data.push_back(std::move(e2));
      return node;
    }
    const std::uint32_t b1 = bit_of(h1, shift);
    const std::uint32_t b2 = bit_of(h2, shift);
    if (b1 == b2) {
      node->nodemap = b1;
      node->children.push_back(pair_node(shift + kBits, h1, std::move(e1), h2, std::move(e2)));
      return node;
    }
    node->datamap = b1 | b2;
    if (b1 < b2) {
      node->data.push_back(std::move(e1));
      node->data.push_back(std::move(e2));
    } else {
      node->data.push_back(std::move(e2));
      node->data.push_back(std::move(e1));
    }
    return node;
  }

  static bool insert(NodePtr& slot, unsigned shift, std::uint64_t hash, const K& key, V&& value) {
    scene::make_private(slot);
    Node& node = *slot;
    if (shift >= kHashBits) {
      for (auto& entry : node.data) {
        if (entry.first == key) {
          entry.second = std::move(value);
          return false;
        }
      }
      node.data.emplace_back(key, std::move(value));
      return true;
    }
    const std::uint32_t bit = bit_of(hash, shift);
    if (node.datamap & bit) {
      const std::size_t i = index_of(node.datamap, bit);
      if (node.data[i].first == key) {
        node.data[i].second = std::move(value);
        return false;
      }
      // Two keys meet in one place: push both one level down.
      std::pair<K, V> existing = std::move(node.data[i]);
      node.data.erase(node.data.begin() + static_cast<std::ptrdiff_t>(i));
      node.datamap &= ~bit;
      const std::uint64_t existing_hash = hash_of(existing.first);
      NodePtr sub = pair_node(shift + kBits, existing_hash, std::move(existing), hash,
                              std::pair<K, V>(key, std::move(value)));
      node.children.insert(
          node.children.begin() + static_cast<std::ptrdiff_t>(index_of(node.nodemap, bit)),
          std::move(sub));
      node.nodemap |= bit;
      return true;
    }
    if (node.nodemap & bit) {
      return insert(node.children[index_of(node.nodemap, bit)], shift + kBits, hash, key,
                    std::move(value));
    }
    node.data.insert(node.data.begin() + static_cast<std::ptrdiff_t>(index_of(node.datamap, bit)),
                     std::pair<K, V>(key, std::move(value)));
    node.datamap |= bit;
    return true;
  }

  // The key is known to be present.
  static V remove(NodePtr& slot, unsigned shift, std::uint64_t hash, const K& key) {
    scene::make_private(slot);
    Node& node = *slot;
    if (shift >= kHashBits) {
      for (std::size_t i = 0; i < node.data.size(); ++i) {
        if (node.data[i].first == key) {
          V value = std::move(node.data[i].second);
          node.data.erase(node.data.begin() + static_cast<std::ptrdiff_t>(i));
          return value;
        }
      }
      TOVANA_PANIC("persistent map lost a key it contains");
    }
    const std::uint32_t bit = bit_of(hash, shift);
    if (node.datamap & bit) {
      const std::size_t i = index_of(node.datamap, bit);
      V value = std::move(node.data[i].second);
      node.data.erase(node.data.begin() + static_cast<std::ptrdiff_t>(i));
      node.datamap &= ~bit;
      return value;
    }
    const std::size_t ci = index_of(node.nodemap, bit);
    V value = remove(node.children[ci], shift + kBits, hash, key);
    Node& child = *node.children[ci];
    if (child.children.empty() && child.data.size() == 1) {
      // Fold a lone entry back into this node, keeping the trie canonical.
      std::pair<K, V> entry = std::move(child.data.front());
      node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(ci));
      node.nodemap &= ~bit;
      node.data.insert(node.data.begin() + static_cast<std::ptrdiff_t>(index_of(node.datamap, bit)),
                       std::move(entry));
      node.datamap |= bit;
    }
    return value;
  }

  template <class F>
  static void visit(const Node& node, F& f) {
    for (const auto& entry : node.data)
      f(entry.first, entry.second);
    for (const auto& child : node.children)
      visit(*child, f);
  }

  NodePtr root_;
  std::size_t size_ = 0;
};

}  // namespace tovana::scene
