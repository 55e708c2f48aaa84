#pragma once
// The page frames the canvas prepared most recently, by page and revision, so that turning back
// to a page shown a moment ago, or to one prepared ahead, needs no rendering. At most kCapacity
// frames are kept; past that the one used least recently goes.
//
// The edition is not part of the key: the Desktop resets the cache whenever the edition changes,
// so every entry belongs to the current edition. The cache has no lock of its own; the Desktop
// keeps it under a short mutex.

#include "renderer/frame/frame.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovana::desktop {

struct PageFrameEntry {
  PageFrameEntry(renderer::Frame frame, scene::EntityId page, storage::Revision revision,
                 std::uint64_t last_used)
      : frame(std::move(frame)), page(page), revision(revision), last_used(last_used) {}

  renderer::Frame frame;
  scene::EntityId page;
  storage::Revision revision;
  std::uint64_t last_used;  // the tick of the last hit or insert
};

class PageFrameCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  // A new handle of the frame of this page and revision, which counts as a use. Every call
  // advances the tick, a miss too.
  std::optional<renderer::Frame> get(const scene::EntityId& page, storage::Revision revision);
  // Stores the frame under its own page and revision: replaces an entry of the same key, or adds
  // one and, past kCapacity, evicts the entry used least recently (the first of equals). The frame
  // just stored is never the one evicted.
  void insert(renderer::Frame frame);
  // Drops every entry; the tick runs on.
  void clear() { entries_.clear(); }
  // A fresh empty cache, the tick back at 0.
  void reset() { *this = PageFrameCache(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::uint64_t tick() const { return tick_; }
  // In storage order: insertion order, reordered by evictions.
  const std::vector<PageFrameEntry>& entries() const { return entries_; }

 private:
  std::vector<PageFrameEntry> entries_;
  std::uint64_t tick_ = 0;
};

}  // namespace tovana::desktop
