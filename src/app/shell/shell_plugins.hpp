#pragma once
// The handlers of the plugin calls the interface makes (context.hpp's kInterfacePluginCalls),
// registered in a Plugins table (host/plugins.hpp):
//
//   opener.open_url            {url}: opener.hpp; "with" (another program) is not offered
//   opener.reveal_item_in_dir  {paths: [one path]}
//   process.restart            restart.hpp; answers only when the restart failed
//   app.version                "1.0.21"
//   updater.check, updater.download_and_install
//                              "the updater is not available" until the updater's own handlers
//                              are registered over these
//
// A call with other arguments is refused with "plugin command {command} needs {what}".

#include "app/host/plugins.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/restart.hpp"

#include <string_view>

namespace tovana::app {

inline constexpr std::string_view kUpdaterUnavailable = "the updater is not available";

class ShellPluginParts {
 public:
  ShellPluginParts() = default;

  Spawner spawn = spawn_detached;  // of the opener
  Exec exec = exec_program;        // of the restart
};

void add_shell_plugins(Plugins& plugins, ShellPluginParts parts = {});

}  // namespace tovana::app
