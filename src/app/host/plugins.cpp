/*
 * Routes dotted command names to registered plugin handlers after checking the per-window
 * allow-list. The handler table is guarded by a mutex, so handle() and dispatch() may run on
 * different threads.
 */
#include "app/host/plugins.hpp"

#include <fmt/format.h>

namespace tovana::app {

bool is_plugin_call(std::string_view command) {
  // Any dot marks a plugin call: "opener.open_url" is one, "check" is not.
  return command.find('.') != std::string_view::npos;
}

AllowList& AllowList::grant(std::string command, std::string window) {
  grants_[std::move(command)].insert(std::move(window));
  return *this;
}

bool AllowList::allows(std::string_view command, std::string_view window) const {
  // The transparent comparators let a string_view be looked up without building a std::string.
  auto it = grants_.find(command);
  return it != grants_.end() && it->second.count(window) > 0;
}

std::vector<std::string> AllowList::commands() const {
  std::vector<std::string> out;
  for (const auto& [command, windows] : grants_)
    out.push_back(command);
  return out;
}

void Plugins::handle(std::string command, PluginHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(command)] = std::move(handler);
}

bool Plugins::dispatch(Call& call) {
  if (!is_plugin_call(call.command)) return false;
  // The allow-list is checked before the handler table, so an ungranted call gets the same refusal
  // whether or not a handler exists.
  if (!allowed_.allows(call.command, call.window)) {
    call.responder->reject(fmt::format("plugin command {} is not allowed in the window {}",
                                       call.command, call.window));
    return true;
  }
  // The handler is copied under the lock and run after the lock is released, so a slow handler
  // blocks neither handle() nor other dispatches. A replacement registered meanwhile affects only
  // later calls.
  PluginHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(call.command);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    call.responder->reject(fmt::format("plugin command {} is not available", call.command));
    return true;
  }
  handler(std::move(call));
  return true;
}

}  // namespace tovana::app
