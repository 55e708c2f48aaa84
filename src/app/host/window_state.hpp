#pragma once
// The remembered state of each window, by label: size, position, maximized and full screen
// (never visibility or decorations), kept in a hidden file of its own in the per-user config
// folder:
//
//   {"main":{"width":1280,"height":800,"x":120,"y":80,"maximized":false,"fullscreen":false}}
//
// The file is read with a size cap and written whole through a temporary sibling. A damaged or
// oversized file is reported as an error; the window then opens at its configured size and the
// next save replaces the file.
//
// The window is a browser window, which cannot be asked for its frame from outside: its page
// reports the frame over the host's WebSocket (host.hpp), and a WindowStateRecorder folds each
// report in and saves the file. The saved frame is applied when the window opens
// (browser_window.hpp).

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::runtime {
class ThreadPool;
}

namespace tovana::app {

inline constexpr const char* kWindowStateFileName = ".window-state.json";
inline constexpr const char* kHostPortFileName = ".host-port";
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

// The port of the interface host, kept beside the window state in kHostPortFileName as its
// decimal digits: the page's origin, and with it the interface's local storage, stays the same
// from one launch to the next. None when the file is missing or holds anything but a port.
std::optional<std::uint16_t> read_host_port(const std::filesystem::path& path);
tl::expected<void, Error> write_host_port(const std::filesystem::path& path, std::uint16_t port);

// Folds what the window `label` reports into `states`. Size and position are kept from before
// while the window is minimized or maximized, so restoring it gives back its normal frame; a
// window first seen maximized is recorded with no size (0 × 0); one first seen minimized is not
// recorded. A reported frame out of range leaves the kept one.
void record_window(WindowStates& states, std::string_view label, const WindowObservation& observed);

// The frame in a page's window report, {"window":{"width":…,"height":…,"x":…,"y":…,
// "maximized":…,"fullscreen":…}}; none for any other text, or a field missing, of the wrong type
// or beyond any screen. Whether the frame is kept is record_window's to judge.
std::optional<WindowObservation> read_window_report(std::string_view text);

// The states of this run, saved as the windows report. Reports come from the host's io threads,
// so folding one in only takes a short lock; the file is written on `pool`, with at most one write
// in flight: what changes during a write is saved whole by one more write after it. A report that
// changes nothing writes nothing. A failed write logs a warning; the next change tries again.
class WindowStateRecorder : public std::enable_shared_from_this<WindowStateRecorder> {
 public:
  // Starts from `states`; without a path, nothing is saved.
  WindowStateRecorder(std::optional<std::filesystem::path> path, WindowStates states,
                      runtime::ThreadPool& pool);

  void record(std::string_view label, const WindowObservation& observed);
  // The state kept for `label`, if any.
  std::optional<WindowState> state(std::string_view label) const;

 private:
  void write_latest();

  std::optional<std::filesystem::path> path_;
  runtime::ThreadPool& pool_;
  mutable std::mutex mutex_;  // guards what follows
  WindowStates states_;
  bool writing_ = false;
  bool changed_ = false;  // since the states of the write in flight were taken
};

}  // namespace tovana::app
