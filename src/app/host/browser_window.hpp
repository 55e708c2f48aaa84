#pragma once
// The window of the interface: a browser in app mode on the host's page where a display exists;
// without one, the address is printed for the user to open.
//
// The page's address holds the host's token, and a process's arguments can be read by every user
// of the machine. So the browser is not given the address itself but a launch page that only the
// user can read, which forwards to it; the launch page is removed once the browser has had time
// to read it, or when the window closes, whichever comes first.
//
// The window opens with the frame saved for it (window_state.hpp): its normal size, never below
// the minimum, its position when one is known, and maximized or full screen as it was left.

#include "app/host/window_state.hpp"
#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::app {

// The size the window opens with when none is saved, and the least it opens with.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;

// The browser arguments that give the window the frame `saved`, or the default frame without one:
// "--window-size=W,H", then "--window-position=X,Y" when the saved state has a frame, then
// "--start-maximized" and "--start-fullscreen" when those were set.
std::vector<std::string> window_frame_arguments(const std::optional<WindowState>& saved);

// Writes the launch page that forwards to `url` into a new folder only the user can enter (under
// XDG_RUNTIME_DIR, or the system's temporary folder); returns its path.
tl::expected<std::string, Error> write_launch_page(std::string_view url);

// The argument vector that opens a window on `url` with the frame `saved`, or none when neither
// display variable names a display (unset or empty).
std::optional<std::vector<std::string>> window_command(
    std::string_view url, const char* display, const char* wayland_display,
    const std::optional<WindowState>& saved = std::nullopt);

// Opens the window on `url` (through a launch page) with the frame `saved` and the display of this
// process's environment; the browser is started directly from its argument vector, never through a
// shell. Without a display, writes "Open {url} in a browser to use Tovana." on `out`.
tl::expected<void, Error> open_window(std::string_view url,
                                      const std::optional<WindowState>& saved = std::nullopt,
                                      std::FILE* out = stdout);

// Removes at once every launch page that open_window left for its browser to read. The window's
// closing calls it: the application may end before they would be removed on their own.
void remove_launch_pages();

}  // namespace tovana::app
