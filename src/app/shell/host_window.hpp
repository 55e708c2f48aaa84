#pragma once
// The main window of the application on this machine: the interface host serving the embedded
// interface, and a browser window opened on it (or, with no display, its address printed for the user
// to open). Creating the window starts the host; showing it opens the browser; the browser takes
// the focus itself when it opens.
//
// The window remembers its frame under the label "main" (window_state.hpp): creating it reads the
// saved state (a damaged or unreadable file logs a warning and the window opens at its default
// size), the browser opens with it, and the page's window reports keep it and its file current.
//
// The host keeps its port from one launch to the next (read_host_port, beside the state file), so
// the page's origin and the interface's local storage stay the same; when that port is taken,
// the host serves on a free one with a warning, and the new port is kept.
//
// A later launch of the application brings it forward: a new browser window on the same page,
// since a browser window in app mode cannot be raised from outside.

#include "app/host/embedded_assets.hpp"
#include "app/host/host.hpp"
#include "app/host/window_state.hpp"
#include "app/shell/setup.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovana::runtime {
class Runtime;
}

namespace tovana::app {

// The label under which the main window's state is kept.
inline constexpr const char* kMainWindowLabel = "main";

class HostWindow final : public MainWindow {
 public:
  // Opens a window on a page address with a saved frame (none: the default); open_window by
  // default.
  using Opener = std::function<tl::expected<void, Error>(const std::string& url,
                                                         const std::optional<WindowState>& saved)>;

  // The host runs on `rt`'s io threads and the state file is written on its blocking pool. Without
  // a state file neither the frame nor the port is read or saved.
  HostWindow(runtime::Runtime& rt, Host::Handler handler, Opener opener = nullptr,
             std::optional<std::filesystem::path> state_file = window_state_path(),
             AssetTable assets = embedded_assets());
  ~HostWindow() override;

  tl::expected<void, Error> create(const WindowConfig& entry) override;
  tl::expected<void, Error> show() override;
  tl::expected<void, Error> focus() override;

  // Opens another browser window on the page, with the frame last recorded; does nothing before
  // the host runs. Failures are ignored. Safe from any thread.
  void bring_forward();
  // Stops the host; the pages' WebSockets close, and the launch pages of its browser windows are
  // removed.
  void close();

 private:
  // The page's address and the frame to open with; none before the host runs.
  std::optional<std::pair<std::string, std::optional<WindowState>>> opening();

  runtime::Runtime& rt_;
  Host::Handler handler_;
  Opener opener_;
  std::optional<std::filesystem::path> state_file_;
  AssetTable assets_;
  std::mutex mutex_;  // guards what follows
  std::unique_ptr<Host> host_;
  std::shared_ptr<WindowStateRecorder> recorder_;
};

}  // namespace tovana::app
