/*
 * Joins the interface host to browser windows. create reads the saved frames, starts the host on
 * the remembered port or a free one, then stores the host and recorder under the mutex. show and
 * bring_forward open a browser on the host's page with the last recorded frame, and close stops
 * the host.
 */
#include "app/shell/host_window.hpp"

#include "app/host/browser_window.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"

#include <utility>

namespace tovana::app {

HostWindow::HostWindow(runtime::Runtime& rt, Host::Handler handler, Opener opener,
                       std::optional<std::filesystem::path> state_file, AssetTable assets)
    : rt_(rt),
      handler_(std::move(handler)),
      opener_(std::move(opener)),
      state_file_(std::move(state_file)),
      assets_(assets) {
  // An empty Opener falls back to open_window, used by show and bring_forward.
  if (!opener_) {
    opener_ = [](const std::string& url, const std::optional<WindowState>& saved) {
      return open_window(url, saved);
    };
  }
}

HostWindow::~HostWindow() {
  close();
}

tl::expected<void, Error> HostWindow::create(const WindowConfig& /*entry*/) {
  // The browser opens at the entry's sizes (browser_window.hpp) unless a frame was saved, on the
  // host's entry page: the host serves the interface's files itself.
  WindowStates states;
  if (state_file_) {
    auto read = read_window_states(*state_file_);
    if (read) {
      states = *std::move(read);
    } else {
      runtime::trace::event_in("tovana_app::window_state", runtime::trace::Level::kWarn,
                               "the saved window state is not used",
                               {{"error", read.error().display()}});
    }
  }
  auto recorder =
      std::make_shared<WindowStateRecorder>(state_file_, std::move(states), rt_.blocking_pool());

  HostOptions options;
  options.argument_pool = &rt_.blocking_pool();
  // Holds only a weak pointer, so a report arriving after the recorder is gone is dropped instead
  // of keeping it alive.
  options.on_window_report =
      [weak = std::weak_ptr<WindowStateRecorder>(recorder)](const WindowObservation& observed) {
        if (auto recorder = weak.lock()) recorder->record(kMainWindowLabel, observed);
      };
  options.window = kMainWindowLabel;

  std::optional<std::filesystem::path> port_file;
  std::optional<std::uint16_t> saved_port;
  // With no state file no port is read, and port 0 lets the host choose a free one.
  if (state_file_) {
    port_file = state_file_->parent_path() / kHostPortFileName;
    saved_port = read_host_port(*port_file);
  }
  options.port = saved_port.value_or(0);
  auto started = Host::start(rt_.io_context(), assets_, handler_, options);
  // Only a saved port gets a retry: if starting on saved port 5173 fails, the second start uses 0,
  // and a failure there is returned.
  if (!started && saved_port) {
    runtime::trace::event_in("tovana_app::host", runtime::trace::Level::kWarn,
                             "the interface's port is taken; serving on a free one, where the "
                             "interface's saved settings are not found",
                             {{"port", std::to_string(*saved_port)},
                              {"error", started.error().display()}});
    options.port = 0;
    started = Host::start(rt_.io_context(), assets_, handler_, options);
  }
  if (!started) return tl::make_unexpected(std::move(started).error());
  // The port is written only when it changed, e.g. after that fallback or on a first launch; a
  // failed write is only logged.
  if (port_file && (*started)->port() != saved_port) {
    auto kept = write_host_port(*port_file, (*started)->port());
    if (!kept) {
      runtime::trace::event_in("tovana_app::host", runtime::trace::Level::kWarn,
                               "the interface's port is not kept for the next launch",
                               {{"error", kept.error().display()}});
    }
  }
  // Host and recorder are set together, so opening finds recorder_ set whenever host_ is.
  std::lock_guard lock(mutex_);
  host_ = *std::move(started);
  recorder_ = std::move(recorder);
  return {};
}

std::optional<std::pair<std::string, std::optional<WindowState>>> HostWindow::opening() {
  std::lock_guard lock(mutex_);
  if (!host_) return std::nullopt;
  return std::pair(host_->page_url(), recorder_->state(kMainWindowLabel));
}

tl::expected<void, Error> HostWindow::show() {
  auto open = opening();
  if (!open) return tl::make_unexpected(Error("the window was not created"));
  return opener_(open->first, open->second);
}

tl::expected<void, Error> HostWindow::focus() {
  return {};
}

void HostWindow::bring_forward() {
  auto open = opening();
  if (open) (void)opener_(open->first, open->second);
}

void HostWindow::close() {
  // The host is taken under the lock but stopped after the lock is released, so a second close
  // finds no host to stop.
  std::unique_ptr<Host> host;
  {
    std::lock_guard lock(mutex_);
    host = std::move(host_);
  }
  if (host) host->stop();
  remove_launch_pages();
}

}  // namespace tovana::app
