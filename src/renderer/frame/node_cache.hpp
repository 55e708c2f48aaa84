#pragma once
// The renderer's cache of built nodes, so that a page rendered again rebuilds only what changed.
//
// Entries are stamped with the pass that last looked them up or built them; a finishing pass takes
// a new stamp (next_stamp) and uses it for all its lookups and inserts. Eviction removes the least
// recently stamped entries but never one of the current pass, so a page with more nodes than the
// limit keeps all of them and the cache stays over its limits until a later pass.
// Not locked itself: the renderer holds it behind a mutex.
#include <compare>
#include <cstdint>
#include <map>
#include "renderer/frame/retained_node.hpp"
#include "scene/id.hpp"

namespace tovana::renderer {

// The page's id and the node's entity id.
struct NodeKey {
  scene::EntityId page;
  scene::EntityId entity;
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
};

class NodeCache {
 public:
  static constexpr std::uint64_t kDefaultMaxNodes = 2048;
  static constexpr std::uint64_t kDefaultMaxBytes = 268'435'456;

  explicit NodeCache(std::uint64_t max_nodes = kDefaultMaxNodes,
                     std::uint64_t max_bytes = kDefaultMaxBytes)
      : max_nodes_(max_nodes), max_bytes_(max_bytes) {}

  // The stamp of a new pass, larger than every earlier one.
  std::uint64_t next_stamp() { return ++clock_; }
  // A hit only for a node built from an equal descriptor; a different one stays in place.
  SharedNode get(const NodeKey& key, const NodeDescriptor& descriptor, std::uint64_t stamp);
  void insert(const NodeKey& key, SharedNode node, std::uint64_t stamp);
  // Empties the cache; the clock goes on.
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::uint64_t used_bytes() const { return used_bytes_; }
  bool contains(const NodeKey& key) const { return entries_.count(key) != 0; }

 private:
  struct Entry {
    SharedNode node;
    std::uint64_t stamp = 0;
  };
  void subtract(std::uint64_t bytes) {
    used_bytes_ = bytes > used_bytes_ ? 0 : used_bytes_ - bytes;
  }

  std::map<NodeKey, Entry> entries_;
  std::uint64_t max_nodes_;
  std::uint64_t max_bytes_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace tovana::renderer
