#pragma once
// What a commit derives from one page, kept with the page so that the next commit of a State that
// still shares the page reuses it instead of walking the page again: its checkpoint bytes
// (checkpoint.cpp) and the blobs its components reference (state.cpp).
//
// A page is shared between States and read by several threads at once, so the cell is filled at
// most once, atomically, by whichever encoding gets there first; the others drop their copy. It
// is emptied only where the page is changed, and a page is changed only while one State alone
// holds it, by one thread. A copy of the cell starts empty: a copied page is about to change.

#include "storage/ids.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace tovana::scene {

template <class T>
class PageCache {
 public:
  PageCache() = default;
  PageCache(const PageCache&) noexcept {}
  PageCache& operator=(const PageCache&) noexcept {
    clear();
    return *this;
  }
  ~PageCache() { clear(); }

  // The kept value, or null.
  const T* get() const { return value_.load(std::memory_order_acquire); }

  // Keeps `value` when the cell is empty; returns the value the cell holds after, `value` or
  // that of a reader that came first.
  const T& offer(T value) const {
    auto* offered = new T(std::move(value));
    const T* empty = nullptr;
    if (value_.compare_exchange_strong(empty, offered, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *offered;
    }
    delete offered;
    return *empty;
  }

  // For the one writer of a page no one else holds.
  void clear() { delete value_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  mutable std::atomic<const T*> value_{nullptr};
};

// The page's checkpoint record.
using CheckpointCache = PageCache<std::vector<std::uint8_t>>;
// The blobs the page's components reference, ascending and without repeats.
using BlobListCache = PageCache<std::vector<storage::BlobId>>;

}  // namespace tovana::scene
