#pragma once
// The generated application context: the configuration the desktop shell starts from (the window
// list among it), the embedded interface assets and the permission lists. It is large once the
// interface is embedded, so it is built on a thread of its own with a big stack (see
// `kContextStackBytes`).
//
// For now it holds the main window and nothing else: the assets and permissions come with the
// interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovana::app {

struct WindowConfig {
  std::string label;
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
};

// Named apart from the host's Asset (asset_table.hpp), which the assembly sees beside this.
struct ContextAsset {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

struct Context {
  std::vector<WindowConfig> windows;
  std::vector<ContextAsset> assets;
  std::vector<std::string> permissions;
};

// The stack of the thread that builds the context, and that thread's name.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "app-context";

// Builds the context; any thread will do, but the entry runs it on its own big-stacked thread.
Context generate_context();

}  // namespace tovana::app
