#pragma once
// The component set of one owner (the project, an entity or a relation): (key, record) pairs
// sorted ascending by the key's bytes, a key before every longer key that begins with it, each key
// once. Up to eight pairs live inside the list itself; more go to the heap. Lookups are binary
// searches.

#include "scene/component.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace tovana::scene {

class ComponentList {
 public:
  using Entry = std::pair<ComponentKey, ComponentRecord>;
  using Storage = boost::container::small_vector<Entry, 8>;
  using const_iterator = Storage::const_iterator;

  ComponentList() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  // The record under `key`, or null.
  const ComponentRecord* find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first.text() == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts at the sorted place or replaces; returns the replaced record.
  std::optional<ComponentRecord> put(ComponentKey key, ComponentRecord record) {
    auto it = lower_bound(key.text());
    if (it != entries_.end() && it->first == key) {
      std::optional<ComponentRecord> old(std::move(it->second));
      it->second = std::move(record);
      return old;
    }
    entries_.emplace(it, std::move(key), std::move(record));
    return std::nullopt;
  }

  // Removes `key`; returns its record, or none when absent.
  std::optional<ComponentRecord> remove(std::string_view key) {
    auto it = lower_bound(key);
    if (it == entries_.end() || it->first.text() != key) return std::nullopt;
    std::optional<ComponentRecord> old(std::move(it->second));
    entries_.erase(it);
    return old;
  }

  // Appends a pair that sorts after every pair already held (a program fault otherwise); for
  // building a list from pairs already in order.
  void push_back_sorted(ComponentKey key, ComponentRecord record) {
    TOVANA_ASSERT(entries_.empty() || entries_.back().first < key);
    entries_.emplace_back(std::move(key), std::move(record));
  }

  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  Storage::iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return e.first.text() < k; });
  }
  Storage::const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return e.first.text() < k; });
  }

  Storage entries_;
};

}  // namespace tovana::scene
