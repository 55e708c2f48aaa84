#pragma once
// The application's panic hook. Once installed, every panic, on any thread, runs the hook that was
// in force before (the report on standard error), logs an error event "Tovana panicked" with the
// fields `msg` and `location` under the target "tovana::panic", shows the stop dialog and ends the
// process with status 1 without unwinding anything. An exception that escapes to std::terminate
// (a failed task, a throwing pool job) takes the same road, with the exception's text as the
// message or "unknown panic" when it has none.
//
// Installed once, right after the command line is read; web-view helper processes never install
// it.

#include "app/shell/dialog.hpp"
#include "base/panic.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr const char* kStopDialogTitle = "Tovana has stopped";

// The stop dialog for a panic with `message` raised at `location` ("file:line").
MessageDialog stop_dialog(std::string_view message, std::string_view location);
// "file:line" of a panic site.
std::string panic_location(const base::SourceLocation& where);

// Installs the hook with the platform's dialogs, or with `dialogs` when given.
void install_panic_hook(std::shared_ptr<Dialogs> dialogs = nullptr);

}  // namespace tovana::app
