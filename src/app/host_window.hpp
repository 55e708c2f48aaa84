#pragma once
// The main window of the application on this machine: the interface host serving the built-in
// page, and a browser window opened on it (or, with no display, its address printed for the user
// to open). Creating the window starts the host; showing it opens the browser; the browser takes
// the focus itself when it opens.
//
// A later launch of the application brings it forward: a new browser window on the same page,
// since a browser window in app mode cannot be raised from outside.

#include "app/host.hpp"
#include "app/setup.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tovana::app {

class HostWindow final : public MainWindow {
 public:
  // Opens a window on a page address; open_window by default.
  using Opener = std::function<tl::expected<void, Error>(const std::string& url)>;

  HostWindow(boost::asio::io_context& io, Host::Handler handler, Opener opener = nullptr);
  ~HostWindow() override;

  tl::expected<void, Error> create(const WindowConfig& entry) override;
  tl::expected<void, Error> show() override;
  tl::expected<void, Error> focus() override;

  // Opens another browser window on the page; does nothing before the host runs. Failures are
  // ignored. Safe from any thread.
  void bring_forward();
  // Stops the host; the pages' WebSockets close.
  void close();

 private:
  boost::asio::io_context& io_;
  Host::Handler handler_;
  Opener opener_;
  std::mutex mutex_;
  std::unique_ptr<Host> host_;
};

}  // namespace tovana::app
