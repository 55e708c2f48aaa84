#pragma once
// The handlers of the plugin calls the interface makes (context.hpp's kInterfacePluginCalls),
// registered in a Plugins table (host/plugins.hpp):
//
//   opener.open_url            {url}: opener.hpp; "with" (another program) is not offered
//   opener.reveal_item_in_dir  {paths: [one path]}
//   process.restart            restart.hpp; answers only when the restart failed
//   app.version                "1.0.21"
//   updater.check, updater.download_and_install, resources.close (releases an update offer)
//                              "the updater is not available" until add_updater_plugins
//                              registers the updater's own handlers over these
//
// A call with other arguments is refused with "plugin command {command} needs {what}".

#include "app/host/plugins.hpp"
#include "app/shell/context.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/restart.hpp"

#include <string_view>

namespace tovana::runtime {
class Runtime;
}

namespace tovana::app {

inline constexpr std::string_view kUpdaterUnavailable = "the updater is not available";

class ShellPluginParts {
 public:
  ShellPluginParts() = default;

  Spawner spawn = spawn_detached;  // of the opener
  Exec exec = exec_program;        // of the restart
};

void add_shell_plugins(Plugins& plugins, ShellPluginParts parts = {});

// The updater's calls, set up from the context's updater settings, updating the folder that
// holds the program. An updater that cannot be set up leaves the stand-ins answering.
void add_updater_plugins(Plugins& plugins, const Context& context, runtime::Runtime& rt);

}  // namespace tovana::app
