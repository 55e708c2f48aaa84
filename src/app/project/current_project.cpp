/*
 * Hands out guards over the project slot: lock awaits the async mutex, and try_lock gives none
 * while the mutex is held.
 */
#include "app/project/current_project.hpp"

namespace tovana::app {

// The pointer stays usable only while this guard lives and the slot is not emptied.
tl::expected<Project*, Error> CurrentProject::Guard::project() {
  if (!slot_->has_value()) return tl::unexpected(Error("no project is open"));
  return &**slot_;
}

runtime::Task<CurrentProject::Guard> CurrentProject::lock() {
  runtime::MutexGuard held = co_await mutex_.lock();
  co_return Guard(std::move(held), project_);
}

std::optional<CurrentProject::Guard> CurrentProject::try_lock() {
  std::optional<runtime::MutexGuard> held = mutex_.try_lock();
  if (!held) return std::nullopt;
  return Guard(*std::move(held), project_);
}

}  // namespace tovana::app
