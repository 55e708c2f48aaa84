#pragma once
// The setup step of the desktop application: runs once, on the main thread, before the event loop.
//
//   1. registers the managed state, in this order: CurrentProject, ProjectLibrary, Processing,
//      CanvasChannel, JobChannel, ProjectChannel, Initialization, PendingImport, Desktop (with the
//      folder `fonts` of the per-user data folder, or none when there is no such folder). The
//      first error (the library or the canvas) ends the step; what was registered stays;
//   2. starts the font-set refresh with the canvas's renderer;
//   3. finds the window entry labelled "main" ("the configuration of the main window is
//      unavailable" without one), creates the main window from it ("failed to create the main
//      window"), shows it ("failed to show the main window") and gives it the focus ("failed to
//      focus the main window");
//   4. starts the start-up task with the application handle.
//
// Neither task is awaited. The window-event handler stops every job when a window goes away.

#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"
#include "app/library/project_library.hpp"
#include "app/shell/context.hpp"
#include "desktop/desktop.hpp"
#include "renderer/frame/renderer.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tovana::app {

// The window of the application as the shell drives it. Each call's error is the window
// system's own; the setup step puts it under its message.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual tl::expected<void, Error> create(const WindowConfig& entry) = 0;
  virtual tl::expected<void, Error> show() = 0;
  virtual tl::expected<void, Error> focus() = 0;
};

// The two tasks that finish the start on the runtime. An empty one is not started.
class StartupTasks {
 public:
  StartupTasks() = default;

  // The font-set refresh, with a handle of the canvas's renderer; before the window is created.
  std::function<void(runtime::Runtime&, renderer::Renderer)> font_set_refresh;
  // The start-up task, with the application handle; once the window is shown.
  std::function<void(std::shared_ptr<AppHandle>)> startup;
};

using LibraryMaker = std::function<tl::expected<ProjectLibrary, Error>()>;
using DesktopMaker = std::function<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>(
    std::optional<std::filesystem::path>)>;

// What the setup step builds with; the defaults are the real ones.
class SetupParts {
 public:
  SetupParts() = default;

  LibraryMaker library = &ProjectLibrary::make;
  DesktopMaker desktop = &desktop::Desktop::create;
  std::function<std::optional<std::filesystem::path>()> font_folder = &default_font_folder;
  std::shared_ptr<MainWindow> window;
  StartupTasks tasks;

  // `fonts` in the per-user data folder; none when that folder cannot be determined.
  static std::optional<std::filesystem::path> default_font_folder();
};

// Registers the managed state of step 1 with `app`.
tl::expected<void, Error> register_managed_state(AppHandle& app, const SetupParts& parts);

// The whole setup step.
tl::expected<void, Error> setup(const std::shared_ptr<AppHandle>& app, const Context& context,
                                SetupParts& parts);

// The events of a window that the application handles; others are ignored.
enum class WindowEvent { kCloseRequested, kDestroyed, kOther };

// The window-event handler: a close request or a destruction stops every running job and empties
// both tables of Processing. It does not keep the window from closing.
void on_window_event(AppHandle& app, WindowEvent event);

}  // namespace tovana::app
