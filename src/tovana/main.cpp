// The process entry: a web-view helper hands over at once; the application builds its runtime,
// reads the command line, installs the panic hook and tracing, and runs the desktop application.
//
// Exit statuses: 0 normal end (and help, version, a helper's end); 1 any panic once the hook is
// installed; 2 a command-line error; 101 when the runtime cannot be built (or the application
// context was not built and the panic hook did not end the process).

#include "app/interface/identity.hpp"
#include "app/shell/context.hpp"
#include "app/shell/log_file.hpp"
#include "app/shell/panic_hook.hpp"
#include "app/shell/run.hpp"
#include "app/shell/stack_thread.hpp"
#include "app/shell/tracing.hpp"
#include "app/shell/web_view_helper.hpp"
#include "base/panic.hpp"
#include "runtime/runtime.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace {

// Help and version print on standard output and end with 0; anything else prints the error and
// the usage on standard error and ends with 2. Returns the exit status, or -1 to go on.
int parse_command_line(int argc, char** argv) {
  namespace app = tovana::app;
  CLI::App cli{std::string(app::kAbout), std::string(app::kCommandName)};
  cli.set_version_flag("-V,--version",
                       std::string(app::kCommandName) + " " + std::string(app::kVersion));
  cli.failure_message(CLI::FailureMessage::help);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    cli.exit(e);
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = tovana::app;
  std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (app::is_web_view_helper(arguments)) return app::run_web_view_helper(arguments);

  std::unique_ptr<tovana::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<tovana::runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  if (int status = parse_command_line(argc, argv); status >= 0) return status;

  app::install_panic_hook();
  // Events reach the log file once the shell has set it (log_file.hpp).
  app::install_tracing(app::log_facade_forward());

  // The generated context is large; it is built on a thread of its own with a stack big enough.
  std::optional<app::Context> context;
  auto built = app::run_on_thread_with_stack(app::kContextThreadName, app::kContextStackBytes,
                                             [&context] { context = app::generate_context(); });
  if (!built) tovana::base::panic("unable to create thread with 8MiB stack");
  // A failure while building ends the process through the panic hook on that thread; this is
  // the last resort should that ever come back.
  if (!context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    return 101;
  }

  auto ran = app::run(std::move(*context), *runtime);
  if (!ran) {
    tovana::base::panic("failed to run the desktop application: " + ran.error().display());
  }
  return 0;
}
