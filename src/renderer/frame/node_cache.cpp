/*
 * Keeps built nodes keyed by page and entity and stamped by pass; a lookup needs an equal
 * descriptor, and inserts evict the oldest stamps first.
 */
#include "renderer/frame/node_cache.hpp"

#include <cstdint>

namespace tovana::renderer {

SharedNode NodeCache::get(const NodeKey& key, const NodeDescriptor& descriptor,
                          std::uint64_t stamp) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (!(it->second.node->descriptor == descriptor)) return nullptr;
  it->second.stamp = stamp;
  return it->second.node;
}

void NodeCache::insert(const NodeKey& key, SharedNode node, std::uint64_t stamp) {
  // A node limit of 0 keeps nothing.
  if (max_nodes_ == 0) return;
  std::uint64_t cost = node->cost();
  // Usage saturates at UINT64_MAX instead of wrapping; a replaced entry's old cost is subtracted
  // afterwards.
  used_bytes_ = cost > UINT64_MAX - used_bytes_ ? UINT64_MAX : used_bytes_ + cost;
  auto [it, inserted] = entries_.try_emplace(key, Entry{node, stamp});
  if (!inserted) {
    subtract(it->second.node->cost());
    it->second = Entry{std::move(node), stamp};
  }
  while (entries_.size() > max_nodes_ || used_bytes_ > max_bytes_) {
    auto victim = entries_.end();
    // Each eviction scans every entry for the lowest stamp that is not this pass's.
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second.stamp == stamp) continue;
      if (victim == entries_.end() || e->second.stamp < victim->second.stamp) victim = e;
    }
    if (victim == entries_.end()) break;
    subtract(victim->second.node->cost());
    entries_.erase(victim);
  }
}

void NodeCache::clear() {
  entries_.clear();
  used_bytes_ = 0;
}

}  // namespace tovana::renderer
