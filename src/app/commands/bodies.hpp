#pragma once
// The bodies of the commands that are built, by command name, from every command group: what the
// application binds its registry with (interface/registry.hpp), and which managed object stands
// behind each context parameter. Inline, so that the tables cost no translation unit of their own:
// only the application's assembly and a few tests include them.
#include "app/commands/account/account_view.hpp"
#include "app/commands/account/service_status.hpp"
#include "app/commands/account/sign_in.hpp"
#include "app/commands/fonts/font_commands.hpp"
#include "app/commands/lifecycle/lifecycle_commands.hpp"
#include "app/commands/lifecycle/session.hpp"
#include "app/commands/processing/processing_commands.hpp"
#include "app/commands/settings/reader_settings.hpp"
#include "app/commands/settings/settings_commands.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/account_state.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/list_projects.hpp"
#include "app/library/pending_import.hpp"
#include "app/library/project_library.hpp"
#include "app/project/current_project.hpp"
#include "desktop/desktop.hpp"

#include <string_view>

namespace tovana::app {

// The body of the named command; empty for a command that is not built yet.
inline Body built_body(std::string_view name) {
  if (name == "get_service_status") return account::get_service_status;
  if (name == "get_models") return account::get_models;
  if (name == "get_account") return account::get_account;
  if (name == "sign_in") return account::sign_in;
  if (name == "sign_out") return account::sign_out;
  if (name == "get_concurrency") return settings::get_concurrency;
  if (name == "set_concurrency") return settings::set_concurrency;
  if (name == "get_keep_sound_effects") return settings::get_keep_sound_effects;
  if (name == "set_keep_sound_effects") return settings::set_keep_sound_effects;
  if (name == "set_default_model") return settings::set_default_model;
  if (name == "list_projects") return list_projects_command;
  if (name == "subscribe") return lifecycle::subscribe;
  if (name == "open_project") return lifecycle::open_project;
  if (name == "create_project") return lifecycle::create_project;
  if (name == "close_project") return lifecycle::close_project;
  if (name == "rename_project") return lifecycle::rename_project;
  if (name == "delete_project") return lifecycle::delete_project;
  if (name == "project_folder") return lifecycle::project_folder;
  if (name == "get_project") return lifecycle::get_project;
  if (name == "get_pages") return lifecycle::get_pages;
  if (name == "get_page") return lifecycle::get_page;
  if (name == "select_page") return lifecycle::select_page;
  if (name == "process") return processing::process;
  if (name == "stop_job") return processing::stop_job;
  if (name == "set_source_language") return settings::set_source_language;
  if (name == "set_project_model") return settings::set_project_model;
  if (name == "set_translate_in_order") return settings::set_translate_in_order;
  if (name == "set_translator_notes") return settings::set_translator_notes;
  if (name == "get_fonts") return fonts::get_fonts;
  if (name == "get_installed_fonts") return fonts::get_installed_fonts;
  if (name == "get_font_preferences") return fonts::get_font_preferences;
  if (name == "set_font_preferences") return fonts::set_font_preferences;
  if (name == "get_font_preview") return fonts::get_font_preview;
  if (name == "download_font") return fonts::download_font;
  return nullptr;
}

// Whether the object behind `param` is managed in `app`; the handle and the window always are.
inline bool managed_context(ContextParam param, AppHandle& app) {
  const ManagedState& state = app.state();
  switch (param) {
    case ContextParam::kAccount:
      return state.get<AccountState>() != nullptr;
    case ContextParam::kProject:
    case ContextParam::kCurrent:
      return state.get<CurrentProject>() != nullptr;
    case ContextParam::kDesktop:
      return state.get<desktop::Desktop>() != nullptr;
    case ContextParam::kCanvasChannel:
      return state.get<CanvasChannel>() != nullptr;
    case ContextParam::kJobChannel:
      return state.get<JobChannel>() != nullptr;
    case ContextParam::kProcessing:
      return state.get<Processing>() != nullptr;
    case ContextParam::kPending:
      return state.get<PendingImport>() != nullptr;
    case ContextParam::kLibrary:
      return state.get<ProjectLibrary>() != nullptr;
    case ContextParam::kHandle:
    case ContextParam::kWindow:
      return true;
  }
  return false;
}

}  // namespace tovana::app
