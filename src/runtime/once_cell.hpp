#pragma once
// OnceCell<T>: a value that is made once, by the first task that asks for it, while later askers
// wait for that attempt. A failed (or cancelled) attempt leaves the cell empty, and the next
// asker tries again.
//
//   runtime::OnceCell<std::shared_ptr<Rasterizer>> rasterizer_;
//   auto make = [this] { return make_rasterizer(); };  // Task<tl::expected<shared_ptr<..>, Error>>
//   auto r = co_await rasterizer_.get_or_try_init(make);
//
// Reading a set cell takes no lock. The value is handed out as a copy: keep T cheap to copy (a
// shared_ptr). Pass the maker as a named variable (see the note on GCC 12 in task.hpp); it is
// called on the asking task, so it may capture by reference.

#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovana::runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value once the cell is set, null before.
  const T* get() const {
    return set_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The value, made by `init` (a callable returning Task<tl::expected<T, E>>) when the cell is
  // empty; its error when that attempt fails.
  template <class F>
  Task<typename std::invoke_result_t<F&>::value_type> get_or_try_init(F& init) {
    if (const T* v = get()) co_return *v;
    auto guard = co_await mutex_.lock();
    if (const T* v = get()) co_return *v;
    auto made = co_await init();
    if (!made) co_return tl::make_unexpected(std::move(made).error());
    store(std::move(*made));
    co_return *value_;
  }

  // The value, made by `init` (a callable returning Task<T>) when the cell is empty.
  template <class F>
  Task<T> get_or_init(F& init) {
    if (const T* v = get()) co_return *v;
    auto guard = co_await mutex_.lock();
    if (const T* v = get()) co_return *v;
    T made = co_await init();
    store(std::move(made));
    co_return *value_;
  }

  // Sets the cell unless it is set or being made; returns whether it did.
  bool try_set(T value) {
    auto guard = mutex_.try_lock();
    if (!guard || get()) return false;
    store(std::move(value));
    return true;
  }

 private:
  void store(T value) {
    value_.emplace(std::move(value));
    set_.store(true, std::memory_order_release);
  }

  AsyncMutex mutex_;  // held by the attempt that makes the value
  std::optional<T> value_;
  std::atomic<bool> set_{false};
};

}  // namespace tovana::runtime
