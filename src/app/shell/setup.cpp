/*
 * Builds the application's managed state and main window from SetupParts, whose makers, window and
 * tasks can be swapped, and answers window events. register_managed_state fills the AppHandle's
 * state table and waits on the runtime for the canvas; setup then adds a lettering-font hook that
 * reaches the application only through a weak pointer, and drives the window and the two start
 * tasks. Each step returns the first error it meets, and nothing already registered is removed.
 */
#include "app/shell/setup.hpp"

#include "app/interface/channel.hpp"
#include "app/jobs/font_fetch.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/lettering_font.hpp"
#include "app/jobs/processing.hpp"
#include "app/library/pending_import.hpp"
#include "app/project/current_project.hpp"
#include "cloud/data_path.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <utility>

namespace tovana::app {

namespace {

using DesktopMade = tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>;

// The canvas builds its renderer inside the runtime, so it is made on a worker.
runtime::Task<DesktopMade> make_desktop(DesktopMaker maker,
                                        std::optional<std::filesystem::path> folder) {
  co_return maker(std::move(folder));
}

// The lettering font of a language, fetched from the service when it is missing.
runtime::Task<tl::expected<void, Error>> ensure_font(std::weak_ptr<AppHandle> weak,
                                                     std::string language) {
  // When the application is already gone there is nothing to fetch for, so the call succeeds
  // without doing anything.
  std::shared_ptr<AppHandle> app = weak.lock();
  if (!app) co_return tl::expected<void, Error>();
  auto present = co_await fonts::ensure_lettering_font(std::move(app), std::move(language));
  co_return present;
}

}  // namespace

std::optional<std::filesystem::path> SetupParts::default_font_folder() {
  auto path = cloud::data_path("fonts");
  if (!path) return std::nullopt;
  return *std::move(path);
}

tl::expected<void, Error> register_managed_state(AppHandle& app, const SetupParts& parts) {
  ManagedState& state = app.state();
  state.manage(std::make_shared<CurrentProject>());

  // A library error returns before Processing and the later entries are registered; CurrentProject
  // stays.
  tl::expected<ProjectLibrary, Error> library = parts.library();
  if (!library) return tl::make_unexpected(std::move(library).error());
  state.manage(std::make_shared<ProjectLibrary>(*std::move(library)));

  state.manage(std::make_shared<Processing>());
  state.manage(std::make_shared<CanvasChannel>());
  state.manage(std::make_shared<JobChannel>());
  state.manage(std::make_shared<ProjectChannel>());
  state.manage(std::make_shared<Initialization>());
  state.manage(std::make_shared<PendingImport>());

  std::optional<std::filesystem::path> font_folder = parts.font_folder();
  // block_on holds the main thread until the canvas exists, so Desktop is registered before setup
  // looks it up for the font-set refresh.
  DesktopMade desktop = app.runtime().block_on(make_desktop(parts.desktop, std::move(font_folder)));
  // The canvas's desktop::Error is a different type; its full text becomes the message of the app
  // Error.
  if (!desktop) return tl::make_unexpected(Error(desktop.error().full_text()));
  state.manage(*std::move(desktop));
  return {};
}

tl::expected<void, Error> setup(const std::shared_ptr<AppHandle>& app, const Context& context,
                                SetupParts& parts) {
  auto registered = register_managed_state(*app, parts);
  if (!registered) return registered;
  // Held by the application itself, so it holds the application weakly.
  auto font = std::make_shared<LetteringFont>();
  // The Desktop argument is ignored; only the language reaches ensure_font, which locks the weak
  // handle on each call.
  font->ensure = [weak = std::weak_ptr<AppHandle>(app)](std::shared_ptr<desktop::Desktop>,
                                                        std::string language) {
    return ensure_font(weak, std::move(language));
  };
  app->state().manage(std::move(font));

  if (parts.tasks.font_set_refresh) {
    const std::shared_ptr<desktop::Desktop> desktop = managed<desktop::Desktop>(*app, "Desktop");
    parts.tasks.font_set_refresh(app->runtime(), desktop->renderer());
  }

  auto entry = std::find_if(context.windows.begin(), context.windows.end(),
                            [](const WindowConfig& w) { return w.label == "main"; });
  if (entry == context.windows.end()) {
    return tl::make_unexpected(Error("the configuration of the main window is unavailable"));
  }
  // A missing window panics instead of returning an Error, but only after the entry was found, so
  // a context without "main" still fails with an Error.
  if (!parts.window) base::panic("the setup step was given no main window");
  MainWindow& window = *parts.window;
  // Create, show and focus run in that order and stop at the first failure; a window that failed
  // to show stays created.
  if (auto created = window.create(*entry); !created) {
    return tl::make_unexpected(
        std::move(created).error().context("failed to create the main window"));
  }
  if (auto shown = window.show(); !shown) {
    return tl::make_unexpected(std::move(shown).error().context("failed to show the main window"));
  }
  if (auto focused = window.focus(); !focused) {
    return tl::make_unexpected(
        std::move(focused).error().context("failed to focus the main window"));
  }

  // Reached only once the window is focused; an empty startup task is skipped.
  if (parts.tasks.startup) parts.tasks.startup(app);
  return {};
}

void on_window_event(AppHandle& app, WindowEvent event) {
  // Only kOther is ignored, so a window that is asked to close and is then destroyed calls
  // stop_all twice.
  if (event == WindowEvent::kOther) return;
  managed<Processing>(app, "the processing table")->stop_all();
}

}  // namespace tovana::app
