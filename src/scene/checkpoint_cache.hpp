#pragma once
// The checkpoint bytes of one page, kept with the page so that the next checkpoint of a State
// that still shares the page copies them instead of encoding the page again (checkpoint.cpp).
//
// A page is shared between States and read by several threads at once, so the cell is filled at
// most once, atomically, by whichever encoding gets there first; the others drop their copy. It
// is emptied only where the page is changed, and a page is changed only while one State alone
// holds it, by one thread. A copy of the cell starts empty: a copied page is about to change.

#include <atomic>
#include <cstdint>
#include <vector>

namespace tovana::scene {

class CheckpointCache {
 public:
  CheckpointCache() = default;
  CheckpointCache(const CheckpointCache&) noexcept {}
  CheckpointCache& operator=(const CheckpointCache&) noexcept {
    clear();
    return *this;
  }
  ~CheckpointCache() { clear(); }

  // The kept bytes, or null.
  const std::vector<std::uint8_t>* get() const { return bytes_.load(std::memory_order_acquire); }

  // Keeps `bytes` when the cell is empty; returns the bytes the cell holds after, `bytes` or
  // those of an encoding that came first.
  const std::vector<std::uint8_t>& offer(std::vector<std::uint8_t> bytes) const {
    auto* offered = new std::vector<std::uint8_t>(std::move(bytes));
    const std::vector<std::uint8_t>* empty = nullptr;
    if (bytes_.compare_exchange_strong(empty, offered, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *offered;
    }
    delete offered;
    return *empty;
  }

  // For the one writer of a page no one else holds.
  void clear() { delete bytes_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  mutable std::atomic<const std::vector<std::uint8_t>*> bytes_{nullptr};
};

}  // namespace tovana::scene
