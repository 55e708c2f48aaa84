#pragma once
// The two tasks that finish the start of the application once the setup step has registered the
// managed state and shown the main window. Both run on the runtime's workers while the window
// already shows the interface; every event they log has the target tovana_app::app.
//
//   runtime::spawn(refresh_font_set(desktop->renderer()));   // before the main window exists
//   runtime::spawn(install_tovana(app));                     // once the window is shown
//
// install_tovana builds what needs the per-user files and the online service: the client with
// the saved sign-in, the installed stage context with its glossaries and settings files,
// AccountState and the Pipeline; it then shows the open project's page (or clears the canvas)
// and marks Initialization complete. A failure of the resource folder, the client, the install
// or the page stops the process through the panic path with "failed to initialize the desktop
// runtime: …"; Initialization is then never complete.
//
// refresh_font_set fetches the service's font set and, when it differs from the renderer's,
// saves it in the renderer's font folder and swaps it in. Any failure only logs the warning
// "font set not refreshed; the one kept is used": the renderer keeps the set it had.
//
// Registers and reads (through the AppHandle's state): CurrentProject and Desktop, Initialization
// (registered by the setup step), and adds AccountState and pipeline::Pipeline.

#include "app/interface/registry.hpp"
#include "app/jobs/account_state.hpp"
#include "cloud/client.hpp"
#include "renderer/frame/renderer.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr std::string_view kAppVersion = "1.0.21";
inline constexpr std::string_view kStartupTarget = "tovana_app::app";
inline constexpr std::string_view kStartupFailed = "failed to initialize the desktop runtime";
inline constexpr std::string_view kNoResources = "failed to locate the app's resources";
inline constexpr std::string_view kFontSetNotRefreshed =
    "font set not refreshed; the one kept is used";

// The folder of the application's bundled resources: "resources" beside the executable when it
// exists, else "share/tovana" beside the executable's folder; none when the executable's own
// path cannot be read.
std::optional<std::filesystem::path> resource_folder();

// What the start-up task reads from the machine; the defaults are the program's. Tests point the
// client at a stand-in service and keep the sign-in away from the user's own.
class StartupOptions {
 public:
  StartupOptions() = default;

  // Version is always kAppVersion; base and token store as given (none: the program's own).
  std::optional<std::string> base;
  std::shared_ptr<cloud::token::Store> tokens;
  std::optional<cloud::token::LegacyPath> legacy;
  // The resource folder; resource_folder() when unset.
  std::function<std::optional<std::filesystem::path>()> resources;
  // How the sign-in opens its page in the browser; unset, it is never opened.
  AccountState::OpenBrowser open_browser;
};

// The start-up task; no result: a fatal error stops the process.
runtime::Task<> install_tovana(std::shared_ptr<AppHandle> app);
runtime::Task<> install_tovana(std::shared_ptr<AppHandle> app, StartupOptions options);

// The font-set refresh task; no result and never fatal. `base` (tests) in place of the service's
// address from TOVANA_API_URL.
runtime::Task<> refresh_font_set(renderer::Renderer renderer);
runtime::Task<> refresh_font_set(renderer::Renderer renderer, std::optional<std::string> base);

}  // namespace tovana::app
