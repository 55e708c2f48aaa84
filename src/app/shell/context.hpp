#pragma once
// The generated application context: what the program is (package information), the window the
// setup step opens, how it is bundled, the embedded interface files and the plugin calls the
// interface may make. Nothing of it is read from disk at run time. It is built on a thread of
// its own with a big stack (see `kContextStackBytes`).

#include "app/host/asset_table.hpp"
#include "app/host/plugins.hpp"
#include "app/host/semver.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::app {

struct PackageInfo {
  std::string product_name;  // also the window's title and the log file's name
  Semver version;
  std::string description;
  std::string package_name;
  std::string identifier;  // names the per-user folders
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool create = false;  // the setup step creates it, the shell does not
  bool center = true;
  bool visible = false;  // created hidden, shown by the setup step
  bool hidden_title = true;
  bool drag_drop = true;
  // Where the system's window buttons sit over the page, in logical points.
  std::uint32_t buttons_x = 16;
  std::uint32_t buttons_y = 23;
};

// Read by the packaging step, not at run time.
struct BundleConfig {
  std::vector<std::string> icons;
  // Files copied from the workspace root into the bundle's resource folder: source, destination.
  std::vector<std::pair<std::string, std::string>> resources;
};

// Where updates come from and the key they are checked against: build settings
// (TOVANA_UPDATER_ENDPOINT, TOVANA_UPDATER_PUBKEY), empty unless a release build sets them; without
// a key every check fails closed.
struct UpdaterConfig {
  std::string pubkey;    // base64 of a minisign public-key file
  std::string endpoint;  // https://…/latest.json
};

struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  BundleConfig bundle;
  AssetTable assets;
  // The plugin calls of the interface, each granted to the window "main" only.
  AllowList permissions;
  UpdaterConfig updater;
};

// The plugin calls the interface makes, the only ones it is granted.
inline constexpr std::string_view kInterfacePluginCalls[] = {
    "app.version",     "opener.open_url", "opener.reveal_item_in_dir",    "process.restart",
    "resources.close", "updater.check",   "updater.download_and_install",
};

// The stack of the thread that builds the context, and that thread's name.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "app-context";

// Builds the context; any thread will do, but the entry runs it on its own big-stacked thread.
// A version of the program that does not parse is a broken build and panics.
Context generate_context();

}  // namespace tovana::app
