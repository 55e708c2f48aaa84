/*
 * A window whose content is served by a local Host. create starts the host on the io_context with
 * the built-in page. show and bring_forward open the host's page URL through the opener, and close
 * stops the host. The host pointer is guarded by the mutex, but the URL is copied out and the lock
 * released before opening or stopping. show fails until create has succeeded; bring_forward then
 * does nothing.
 */
#include "app/host_window.hpp"

#include "app/browser_window.hpp"
#include "app/builtin_page.hpp"

#include <utility>

namespace tovana::app {

HostWindow::HostWindow(boost::asio::io_context& io, Host::Handler handler, Opener opener)
    : io_(io), handler_(std::move(handler)), opener_(std::move(opener)) {
  // An empty opener is replaced with open_window.
  if (!opener_) {
    opener_ = [](const std::string& url) { return open_window(url); };
  }
}

HostWindow::~HostWindow() {
  close();
}

tl::expected<void, Error> HostWindow::create(const WindowConfig& /*entry*/) {
  // The browser window opens at its own size, the entry's 1280 x 800 (browser_window.hpp), on the
  // host's entry page: the host serves the interface's files itself.
  auto started = Host::start(io_, builtin_page(), handler_);
  if (!started) return tl::make_unexpected(std::move(started).error());
  std::lock_guard lock(mutex_);
  host_ = *std::move(started);
  return {};
}

tl::expected<void, Error> HostWindow::show() {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (!host_) return tl::make_unexpected(Error("the window was not created"));
    url = host_->page_url();
  }
  return opener_(url);
}

tl::expected<void, Error> HostWindow::focus() {
  return {};
}

// Opens the page again, and any error from the opener is dropped.
void HostWindow::bring_forward() {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (!host_) return;
    url = host_->page_url();
  }
  (void)opener_(url);
}

void HostWindow::close() {
  std::unique_ptr<Host> host;
  {
    std::lock_guard lock(mutex_);
    // The host is moved out under the lock, so a second close, including the destructor's, finds
    // none and stops nothing.
    host = std::move(host_);
  }
  if (host) host->stop();
}

}  // namespace tovana::app
