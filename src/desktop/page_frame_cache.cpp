/*
 * Keeps a small vector of page frames searched linearly, where a counter bumped on each lookup and
 * insertion stamps the entry it touches; insertion evicts the entry with the smallest stamp once
 * the vector outgrows kCapacity.
 */
#include "desktop/page_frame_cache.hpp"

namespace tovana::desktop {

std::optional<renderer::Frame> PageFrameCache::get(const scene::EntityId& page,
                                                   storage::Revision revision) {
  ++tick_;
  for (PageFrameEntry& entry : entries_) {
    if (entry.page == page && entry.revision == revision) {
      entry.last_used = tick_;
      return entry.frame;
    }
  }
  return std::nullopt;
}

void PageFrameCache::insert(renderer::Frame frame) {
  ++tick_;
  const scene::EntityId page = frame->page;
  const storage::Revision revision(frame->revision);
  for (PageFrameEntry& entry : entries_) {
    if (entry.page == page && entry.revision == revision) {
      entry.frame = std::move(frame);
      entry.last_used = tick_;
      return;
    }
  }
  entries_.emplace_back(std::move(frame), page, revision, tick_);
  if (entries_.size() <= kCapacity) return;
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].last_used < entries_[oldest].last_used) oldest = i;
  }
  // The new entry carries the highest stamp, so the one evicted is another; moving the last entry
  // into its slot and popping removes it without shifting the rest.
  if (oldest != entries_.size() - 1) entries_[oldest] = std::move(entries_.back());
  entries_.pop_back();
}

}  // namespace tovana::desktop
