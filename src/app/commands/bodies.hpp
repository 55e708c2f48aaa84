#pragma once
// The bodies of the commands that are built, by command name, from every command group: what the
// application binds its registry with (interface/registry.hpp). Inline, so that the table costs
// no translation unit of its own: only the application's assembly and a few tests include it.
#include "app/commands/account/service_status.hpp"
#include "app/commands/lifecycle/lifecycle_commands.hpp"
#include "app/commands/settings/settings_commands.hpp"
#include "app/interface/registry.hpp"
#include "app/library/list_projects.hpp"

#include <string_view>

namespace tovana::app {

// The body of the named command; empty for a command that is not built yet.
inline Body built_body(std::string_view name) {
  if (name == "get_service_status") return account::get_service_status;
  if (name == "get_models") return account::get_models;
  if (name == "list_projects") return list_projects_command;
  if (name == "subscribe") return lifecycle::subscribe;
  if (name == "set_source_language") return settings::set_source_language;
  if (name == "set_project_model") return settings::set_project_model;
  if (name == "set_translate_in_order") return settings::set_translate_in_order;
  if (name == "set_translator_notes") return settings::set_translator_notes;
  return nullptr;
}

}  // namespace tovana::app
