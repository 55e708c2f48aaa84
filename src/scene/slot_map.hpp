#pragma once
// A dense slot map: values stored contiguously, addressed by generational keys.
//
// A key is a 32-bit slot index and a 32-bit version. Removing a value frees its slot and raises
// the slot's version, so a key taken before the removal never resolves to a value inserted into
// the same slot later. The values themselves sit in one array without holes (a removal moves the
// last value into the gap), so walking all of them touches contiguous memory. Resolving a key
// that is not live is a program fault.

#include "base/panic.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovana::scene {

struct SlotKey {
  std::uint32_t index = 0;
  std::uint32_t version = 0;

  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

struct SlotKeyHash {
  std::size_t operator()(const SlotKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(std::uint64_t{key.version} << 32 | key.index);
  }
};

template <class T>
class SlotMap {
 public:
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  void reserve(std::size_t n) {
    values_.reserve(n);
    owners_.reserve(n);
  }

  SlotKey insert(T value) {
    std::uint32_t index;
    if (free_head_ != kNone) {
      index = free_head_;
      free_head_ = slots_[index].position;
    } else {
      TOVANA_ASSERT(slots_.size() < kNone);
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& slot = slots_[index];
    slot.live = true;
    slot.position = static_cast<std::uint32_t>(values_.size());
    values_.push_back(std::move(value));
    owners_.push_back(index);
    return SlotKey{index, slot.version};
  }

  bool contains(SlotKey key) const {
    return key.index < slots_.size() && slots_[key.index].live &&
           slots_[key.index].version == key.version;
  }

  const T& operator[](SlotKey key) const { return values_[position_of(key)]; }
  T& operator[](SlotKey key) { return values_[position_of(key)]; }

  T remove(SlotKey key) {
    const std::uint32_t position = position_of(key);
    T value = std::move(values_[position]);
    const std::uint32_t last = static_cast<std::uint32_t>(values_.size() - 1);
    if (position != last) {
      values_[position] = std::move(values_[last]);
      owners_[position] = owners_[last];
      slots_[owners_[position]].position = position;
    }
    values_.pop_back();
    owners_.pop_back();
    Slot& slot = slots_[key.index];
    slot.live = false;
    ++slot.version;
    slot.position = free_head_;
    free_head_ = key.index;
    return value;
  }

  // Calls f(key, value) for every live value, in storage order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      f(SlotKey{owners_[i], slots_[owners_[i]].version}, values_[i]);
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct Slot {
    std::uint32_t version = 0;
    // The value's place in values_ while live; the next free slot while free.
    std::uint32_t position = kNone;
    bool live = false;
  };

  std::uint32_t position_of(SlotKey key) const {
    if (!contains(key)) TOVANA_PANIC("stale local entity key {}:{}", key.index, key.version);
    return slots_[key.index].position;
  }

  std::vector<Slot> slots_;
  std::vector<T> values_;
  std::vector<std::uint32_t> owners_;
  std::uint32_t free_head_ = kNone;
};

}  // namespace tovana::scene
