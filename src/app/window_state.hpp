#pragma once
// The remembered state of each window, by label: size, position, maximized and full screen
// (never visibility or decorations), kept in a hidden file of its own in the per-user config
// folder:
//
//   {"main":{"width":1280,"height":800,"x":120,"y":80,"maximized":false,"fullscreen":false}}
//
// The file is read with a size cap and written whole through a temporary sibling. A damaged or
// oversized file is reported as an error; the shell then starts from the configured sizes and
// the next save replaces it.

#include "app/error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr const char* kWindowStateFileName = ".window-state.json";
inline constexpr std::uintmax_t kWindowStateMaxBytes = 64 * 1024;
// Sizes and positions beyond this many pixels are not from a real screen.
inline constexpr std::int64_t kWindowCoordinateLimit = 1'000'000;

struct WindowState {
  // Logical pixels of the normal (not maximized) frame; 0 × 0 while none is known yet.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t x = 0;  // of the top-left corner, may be negative on multi-screen desktops
  std::int64_t y = 0;
  bool maximized = false;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// What a window reports about itself at one moment.
struct WindowObservation {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
};

// `.window-state.json` in $XDG_CONFIG_HOME (absolute) or ~/.config, then the application
// identifier. None without a home folder.
std::optional<std::filesystem::path> window_state_path();

// The states in `path`; none at all when the file does not exist. Fails with "window state file
// is too large" past the cap and "window state file is damaged" for anything that is not an
// object of labels to complete, in-range states.
tl::expected<WindowStates, Error> read_window_states(const std::filesystem::path& path);

// Writes `states` to `path`, creating its folder. Fails with "failed to save the window state"
// and the cause.
tl::expected<void, Error> write_window_states(const std::filesystem::path& path,
                                              const WindowStates& states);

// Folds what the window `label` reports into `states`. Size and position are kept from before
// while the window is minimized or maximized, so restoring it gives back its normal frame; a
// window first seen maximized is recorded with no size (0 × 0); one first seen minimized is not
// recorded. A reported frame out of range leaves the kept one.
void record_window(WindowStates& states, std::string_view label, const WindowObservation& observed);

}  // namespace tovana::app
