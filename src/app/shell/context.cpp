/*
 * Builds the fixed application context in code. Package details come from compile-time constants.
 * It sets up one main window, the bundle's icons and resources, and the embedded assets. Each
 * interface plugin call is granted to the window "main", and the updater takes its build settings.
 */
#include "app/shell/context.hpp"

#include "app/host/embedded_assets.hpp"
#include "app/interface/identity.hpp"
#include "base/panic.hpp"

#include <fmt/format.h>

namespace tovana::app {

Context generate_context() {
  Context context;
  auto version = Semver::parse(kVersion);
  // A version constant that fails to parse stops the program through base::panic, with the parse
  // error in the message.
  if (!version) base::panic(fmt::format("the program's version: {}", version.error()));
  context.package = PackageInfo{.product_name = "Tovana",
                                .version = *std::move(version),
                                .description = std::string(kAbout),
                                .package_name = std::string(kCommandName),
                                .identifier = std::string(kAppIdentifier)};
  context.windows.push_back(WindowConfig{.label = "main",
                                         .url = "index.html",
                                         .title = "Tovana",
                                         .width = 1280,
                                         .height = 800,
                                         .min_width = 900,
                                         .min_height = 600});
  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  for (const char* resource :
       {"models/detector.onnx", "models/detector-comic.onnx", "LICENSE-MIT", "LICENSE-APACHE"}) {
    // Each resource uses the same relative path as both source and destination.
    context.bundle.resources.emplace_back(resource, resource);
  }
  context.assets = embedded_assets();
  // Each of the seven calls in kInterfacePluginCalls is granted to "main" alone.
  for (std::string_view call : kInterfacePluginCalls)
    context.permissions.grant(std::string(call), "main");
  context.updater =
      UpdaterConfig{.pubkey = TOVANA_UPDATER_PUBKEY, .endpoint = TOVANA_UPDATER_ENDPOINT};
  return context;
}

}  // namespace tovana::app
