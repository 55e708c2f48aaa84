#pragma once
// The application's managed state: one shared object per type, registered once and reachable by
// every command for the rest of the run. Most are registered by the setup step before the main
// window exists; the start-up task adds more later, so lookups and registrations may meet.

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tovana::app {

class ManagedState {
 public:
  // Registers `value`; false, and nothing changes, when a T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    const std::type_index type(typeid(T));
    if (!objects_.emplace(type, std::move(value)).second) return false;
    order_.push_back(type);
    return true;
  }

  // The registered types, in the order they were registered.
  std::vector<std::type_index> order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

  // The registered T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

}  // namespace tovana::app
