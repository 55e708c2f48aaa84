#pragma once
// A configuration cell: a shared value that readers read under a lock and can watch for changes.
//
//   auto cell = config::Config<Settings>::memory(Settings{});
//   auto guard = TRY(cell.read());            // guard.value(), guard.revision()
//   auto changes = cell.subscribe();          // co_await changes.changed(): a newer revision,
//                                             // or false once every clone of the cell is gone
//
// Clones share one cell. The value starts at revision 0; every write stores the next revision
// under the write lock and then publishes it on the cell's watch channel. A write whose update
// throws leaves the lock poisoned, and reads fail from then on.

#include "runtime/watch.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovana::config {

using ConfigRevision = std::uint64_t;

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// The owner of configuration cells. Only in-memory managers exist: nothing is backed by a file.
class Manager {
 public:
  static std::shared_ptr<Manager> memory() { return std::shared_ptr<Manager>(new Manager()); }

  const std::optional<std::string>& path() const { return path_; }

 private:
  Manager() = default;
  std::optional<std::string> path_;  // none for an in-memory manager
  std::mutex registry_mutex_;
  std::vector<std::weak_ptr<void>> registry_;  // never filled here
};

template <class T>
class Config {
  struct State {
    explicit State(T v)
        : sender(runtime::watch::channel<ConfigRevision>(0).first), value(std::move(v)) {}
    runtime::watch::Sender<ConfigRevision> sender;  // closes when the last clone is gone
    mutable std::shared_mutex lock;
    bool poisoned = false;  // guarded by lock
    T value;
    ConfigRevision revision = 0;
  };

 public:
  // The value and its revision, read under the read lock until the guard goes.
  class ReadGuard {
   public:
    const T& value() const { return state_->value; }
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }
    ConfigRevision revision() const { return state_->revision; }

   private:
    friend class Config;
    ReadGuard(std::shared_ptr<const State> s, std::shared_lock<std::shared_mutex> l)
        : state_(std::move(s)), lock_(std::move(l)) {}
    std::shared_ptr<const State> state_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // A cell in memory holding `value` at revision 0, with no receivers yet.
  static Config memory(T value) {
    return Config(std::nullopt, Manager::memory(), std::make_shared<State>(std::move(value)));
  }

  tl::expected<ReadGuard, Error> read() const {
    std::shared_lock lock(state_->lock);
    if (state_->poisoned) return tl::make_unexpected(Error{"configuration read lock is poisoned"});
    return ReadGuard(state_, std::move(lock));
  }

  // A receiver for which the current revision counts as seen.
  runtime::watch::Receiver<ConfigRevision> subscribe() const { return state_->sender.subscribe(); }

  // Runs `update` on the value under the write lock, stores the next revision and publishes it.
  // An update that throws poisons the lock and the exception goes on.
  template <class F>
  tl::expected<ConfigRevision, Error> update(F&& update) const {
    ConfigRevision next;
    {
      std::unique_lock lock(state_->lock);
      if (state_->poisoned)
        return tl::make_unexpected(Error{"configuration write lock is poisoned"});
      try {
        update(state_->value);
      } catch (...) {
        state_->poisoned = true;
        throw;
      }
      next = ++state_->revision;
    }
    state_->sender.send(next);
    return next;
  }

  tl::expected<ConfigRevision, Error> write(T value) const {
    return update([&](T& v) { v = std::move(value); });
  }

  const std::optional<std::string>& name() const { return name_; }
  const std::shared_ptr<Manager>& manager() const { return manager_; }

 private:
  Config(std::optional<std::string> name, std::shared_ptr<Manager> manager,
         std::shared_ptr<State> state)
      : name_(std::move(name)), manager_(std::move(manager)), state_(std::move(state)) {}

  std::optional<std::string> name_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<State> state_;
};

}  // namespace tovana::config
