#pragma once
// Calls to the desktop shell's own plugins, as opposed to the program's commands: a plugin call is
// named "<plugin>.<command>" ("opener.open_url"), which no command of the registry is. The host
// hands every call here first (Plugins::dispatch); what is not a plugin call goes on to the
// registry.
//
// A plugin call runs only when the allow-list grants it to the label of the window it came from
// (Call::window); anything else is refused with
//
//   plugin command {command} is not allowed in the window {label}
//
// and a granted call without a handler answers "plugin command {command} is not available".
//
// The shell fills the table: one named handler per plugin command, which answers the call's
// responder once, from any thread:
//
//   plugins.handle("app.version", [](Call call) { call.responder->resolve("1.0.21"); });
//
// Handlers are registered before the host starts; a later registration under the same name
// replaces the earlier one.

#include "app/interface/registry.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// Whether `command` names a plugin call rather than a command of the registry.
bool is_plugin_call(std::string_view command);

// The plugin calls each window may make; what is not granted is refused.
class AllowList {
 public:
  AllowList& grant(std::string command, std::string window);
  bool allows(std::string_view command, std::string_view window) const;
  // Every granted command, in name order.
  std::vector<std::string> commands() const;

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

using PluginHandler = std::function<void(Call)>;

class Plugins {
 public:
  explicit Plugins(AllowList allowed) : allowed_(std::move(allowed)) {}

  void handle(std::string command, PluginHandler handler);

  // Takes a plugin call and returns true: it runs its handler or is refused. False, and the call
  // is left as it was, for a command of the registry.
  bool dispatch(Call& call);

  const AllowList& allowed() const { return allowed_; }

 private:
  AllowList allowed_;
  std::mutex mutex_;  // guards handlers_
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

}  // namespace tovana::app
