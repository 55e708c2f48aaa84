#include "app/shell/panic_hook.hpp"

#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace tovana::app {
namespace {

namespace trace = runtime::trace;

std::atomic<base::PanicHook> g_previous{nullptr};
// Set once before the hook is installed and never changed, so the hook reads it without a lock.
std::shared_ptr<Dialogs>* g_dialogs = nullptr;

void on_panic(std::string_view message, const base::SourceLocation& where) {
  if (auto previous = g_previous.load()) previous(message, where);
  std::string msg(message);
  std::string location = panic_location(where);
  trace::event_in("tovana::panic", trace::Level::kError, "Tovana panicked",
                  {{"msg", msg}, {"location", location}});
  // The dialog may fail to show; the process ends either way.
  (*g_dialogs)->show_message(stop_dialog(msg, location));
  std::_Exit(1);
}

[[noreturn]] void on_terminate() {
  std::string message = "unknown panic";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  base::panic(message);
}

}  // namespace

MessageDialog stop_dialog(std::string_view message, std::string_view location) {
  return MessageDialog(kStopDialogTitle,
                       fmt::format("Something went wrong and Tovana needs to close.\n\n{}\n\nat {}",
                                   message, location),
                       DialogLevel::kError);
}

std::string panic_location(const base::SourceLocation& where) {
  return fmt::format("{}:{}", where.file, where.line);
}

void install_panic_hook(std::shared_ptr<Dialogs> dialogs) {
  if (!g_dialogs) g_dialogs = new std::shared_ptr<Dialogs>();  // lives until the process ends
  *g_dialogs = dialogs ? std::move(dialogs) : system_dialogs();
  auto previous = base::set_panic_hook(&on_panic);
  if (previous != &on_panic) g_previous.store(previous);
  std::set_terminate(&on_terminate);
}

}  // namespace tovana::app
