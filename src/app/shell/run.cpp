/*
 * Runs the shell for the life of the process. It installs the log file, builds the app handle, the
 * command registry, the plugins and the host window, claims the single instance, and runs setup
 * with the startup tasks. The calling thread then blocks until SIGINT or SIGTERM arrives, after
 * which close and destroy events bracket closing the window.
 */
#include "app/shell/run.hpp"

#include "app/commands/bodies.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/startup.hpp"
#include "app/shell/host_window.hpp"
#include "app/shell/log_file.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/shell_plugins.hpp"
#include "app/shell/single_instance.hpp"
#include "runtime/trace.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <future>
#include <memory>
#include <utility>

namespace tovana::app {

namespace {

// SIGINT and SIGTERM, caught from construction on so that one arriving during the setup step is
// not lost; the first one releases wait().
class StopSignals {
 public:
  explicit StopSignals(boost::asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {
    signals_.async_wait([this](const boost::system::error_code& error, int /*signal*/) {
      // The wait is armed once, so the promise is set at most once; a cancelled wait reports an
      // error and leaves it unset.
      if (!error) stopped_.set_value();
    });
  }
  ~StopSignals() { signals_.cancel(); }

  // A promise hands out its future only once, so wait can be called once.
  void wait() { stopped_.get_future().wait(); }

 private:
  // Declared before signals_, so the promise outlives the signal set during destruction.
  std::promise<void> stopped_;
  boost::asio::signal_set signals_;
};

}  // namespace

StartupTasks startup_tasks() {
  StartupTasks tasks;
  tasks.font_set_refresh = [](runtime::Runtime& rt, renderer::Renderer renderer) {
    rt.spawn(refresh_font_set(std::move(renderer)));
  };
  tasks.startup = [](std::shared_ptr<AppHandle> app) {
    runtime::Runtime& rt = app->runtime();
    StartupOptions options;
    // Addresses opened during install go through open_url, so only the allowed schemes are
    // started.
    options.open_browser = [](const std::string& url) { return open_url(url); };
    rt.spawn(install_tovana(std::move(app), std::move(options)));
  };
  return tasks;
}

tl::expected<void, Error> run(Context context, runtime::Runtime& rt) {
  // When there is no log file, null is installed and forwarded records are dropped; the run
  // continues.
  install_log_file(open_log_file());

  auto app = std::make_shared<AppHandle>(rt);
  auto registry = std::make_shared<Registry>(app, built_body, managed_context);
  // Plugin calls first, checked against the context's allow-list; the rest are commands.
  auto plugins = std::make_shared<Plugins>(context.permissions);
  add_shell_plugins(*plugins);
  add_updater_plugins(*plugins, context, rt);
  auto window = std::make_shared<HostWindow>(
      rt,
      [registry, plugins](Call call) {
        // Calls the plugins do not take go to the registry.
        if (!plugins->dispatch(call)) registry->handle(std::move(call));
      },
      nullptr, window_state_path(), context.assets);

  // A weak pointer keeps the single-instance callback from holding the window alive; once the
  // window is gone, later launches bring nothing forward.
  std::weak_ptr<HostWindow> weak_window = window;
  auto instance = single_instance_or_exit([weak_window] {
    if (auto w = weak_window.lock()) w->bring_forward();
  });
  // Failing to claim the single instance only logs a warning; startup goes on.
  if (!instance) {
    runtime::trace::warn("a later launch cannot bring this one forward",
                         {{"error", instance.error().display()}});
  }

  StopSignals stop(rt.io_context());

  SetupParts parts;
  parts.window = window;
  parts.tasks = startup_tasks();
  // On a setup failure, run returns before waiting, and StopSignals' destructor cancels the signal
  // wait.
  auto ready = setup(app, context, parts);
  if (!ready) return ready;

  stop.wait();
  on_window_event(*app, WindowEvent::kCloseRequested);
  window->close();
  on_window_event(*app, WindowEvent::kDestroyed);
  return {};
}

}  // namespace tovana::app
