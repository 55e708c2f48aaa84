#pragma once
// Copy on write for objects held through std::shared_ptr: the state's pages, relations, endpoint
// lists, page order and project components, and the nodes of the persistent maps.

#include <atomic>
#include <memory>
#include <utility>

namespace tovana::scene {

// The object for writing: replaced by a private copy while anyone else still refers to it. A
// count of one means no one else can reach the object, so it is written in place; the fence pairs
// with the release of the last other holder, whose reads then come before our writes.
template <class T>
T& make_private(std::shared_ptr<T>& shared) {
  if (shared.use_count() != 1) {
    shared = std::make_shared<T>(std::as_const(*shared));
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *shared;
}

}  // namespace tovana::scene
