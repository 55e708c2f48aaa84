#pragma once
// The desktop application: assembled from the generated application context and run on the main
// thread until its window is gone.
//
// In order: the log file; the single instance (a later launch brings this one forward and ends);
// the command handler, which hands every plugin call of the host to the plugin table
// (shell_plugins.hpp, checked against the context's allow-list) and every other call to the
// command registry; the setup step
// (setup.hpp) with the host's window; then the main thread waits until the process is asked to
// stop (SIGINT or SIGTERM: Ctrl+C in the terminal that started it, or the session ending), which
// is the close of the window: every job is stopped, the host stops, and run returns.

#include "app/interface/error.hpp"
#include "app/shell/context.hpp"
#include "app/shell/setup.hpp"
#include "runtime/runtime.hpp"

#include <tl/expected.hpp>

namespace tovana::app {

// The start-up task and the font-set refresh (startup.hpp), each spawned on the runtime and not
// awaited.
StartupTasks startup_tasks();

// Runs the application on `rt`. Fails with the error of the setup step.
tl::expected<void, Error> run(Context context, runtime::Runtime& rt);

}  // namespace tovana::app
