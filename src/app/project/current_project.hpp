#pragma once
// The managed slot of the open project: an asynchronous mutex around an optional Project. A
// command or job that reads or changes the project holds the lock for its whole work, awaits
// included, so nothing else reaches the project meanwhile.
//
//   auto guard = co_await current.lock();
//   Project* project = CO_TRY(guard.project());   // "no project is open"

#include "app/interface/error.hpp"
#include "app/project/project.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <utility>

namespace tovana::app {

class CurrentProject {
 public:
  // The held lock and the slot behind it; the lock goes with the guard.
  class Guard {
   public:
    Guard(runtime::MutexGuard lock, std::optional<Project>& slot)
        : lock_(std::move(lock)), slot_(&slot) {}

    // The slot itself, to open, replace or close the project (dropping it releases the folder).
    std::optional<Project>& slot() { return *slot_; }
    // The open project, or "no project is open".
    tl::expected<Project*, Error> project();

   private:
    runtime::MutexGuard lock_;
    std::optional<Project>* slot_;
  };

  CurrentProject() = default;
  CurrentProject(const CurrentProject&) = delete;
  CurrentProject& operator=(const CurrentProject&) = delete;

  runtime::Task<Guard> lock();
  // The guard when nobody holds the lock right now.
  std::optional<Guard> try_lock();

 private:
  runtime::AsyncMutex mutex_;
  std::optional<Project> project_;
};

}  // namespace tovana::app
