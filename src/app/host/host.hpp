#pragma once
// The interface host: the native process serves the interface to a browser window on loopback.
//
// It listens on 127.0.0.1 only and admits a request only when it proves that it comes from the
// interface the host itself served:
//
//   - its `Host` header is the host's own address, "127.0.0.1:<port>" (a name that some other
//     site's DNS points at loopback is refused);
//   - its `Origin` header, when it has one, is "http://127.0.0.1:<port>"; command calls and the
//     WebSocket must have one;
//   - it carries the secret token made when the host started: in the query ("?token=<token>") of
//     every GET, the page, its files and the WebSocket alike, and in the header `X-Tovana-Token`
//     of every POST.
//
// Anything else is answered 403 and the connection closed.
//
// Every answer carries "Access-Control-Allow-Origin" with the host's origin and the
// content-security policy of asset_table.hpp, which lets the page load and reach nothing but the
// host and run no inline script but the pages' own.
//
// What it serves:
//
//   GET  /...?token=T           the interface's files (asset_table.hpp)
//   GET  /channels?token=T      the page's one WebSocket (below)
//   POST /invoke/<command>      a command call; the body is the JSON object of its arguments, or
//                               raw bytes sent as application/octet-stream. 200 with the command's
//                               JSON result, or 400 with its error text as text/plain.
//
// The WebSocket carries every channel of one page. Its first message names the page,
// {"page":"<id>"}; calls that hand over channels send that id in the header `X-Tovana-Page` and
// pass each channel as {"channel":<n>}, a number the page chose. Each message sent on a channel
// arrives as one text frame {"channel":<n>,"message":<message>}, in the order it was sent.
//
// The page writes one kind of message on it, the frame of its browser window, on resize and as
// it goes away (a browser window cannot be asked for it from outside):
//
//   {"window":{"width":1280,"height":800,"x":120,"y":80,"maximized":false,"fullscreen":false}}
//
// Its numbers are integers. A message longer than kMaxPageReportBytes, one that is not text, and
// anything else the page writes are passed over; none of them closes the page's WebSocket.

#include "app/host/asset_table.hpp"
#include "app/host/window_state.hpp"
#include "app/interface/error.hpp"
#include "app/interface/registry.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tovana::runtime {
class ThreadPool;
}

namespace tovana::app {

// The largest body of a command call, and the most a page may have waiting to be sent on its
// WebSocket before the host gives up on it.
inline constexpr std::size_t kMaxCallBytes = 32u << 20;
inline constexpr std::size_t kMaxQueuedChannelBytes = 64u << 20;
// The longest message of a page that is read at all; a window report is well under 200 bytes.
inline constexpr std::size_t kMaxPageReportBytes = 4u << 10;
// The most connections one client address may hold open at once, WebSockets included; a browser
// keeps six to a host besides its pages' WebSockets. One more is closed before anything is read.
inline constexpr std::size_t kMaxConnectionsPerClient = 32;

class HostOptions {
 public:
  HostOptions() = default;

  std::uint16_t port = 0;  // 0: the system picks a free one
  // The label of the window whose page the host serves, carried by each of its calls.
  std::string window = "main";
  // Receives each window report of a page, on the host's threads; none: reports are passed over.
  // It must not block.
  std::function<void(const WindowObservation&)> on_window_report;
  // Where long argument texts are read (call_arguments.hpp), away from the threads of the host's
  // io_context; it must outlive the host's connections. None: they are read on those threads.
  runtime::ThreadPool* argument_pool = nullptr;
};

class Host {
 public:
  // Answers one command call; the call's responder is answered once, from any thread.
  using Handler = std::function<void(Call)>;

  // Listens on 127.0.0.1; the handlers run on the threads of `io`.
  static tl::expected<std::unique_ptr<Host>, Error> start(boost::asio::io_context& io,
                                                          AssetTable assets, Handler handler,
                                                          HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string address() const;
  // The address of the interface's page, token included: what a browser window opens.
  std::string page_url() const;
  const std::string& token() const;

  // Stops listening and closes every page's WebSocket.
  void stop();

  struct State;

 private:
  explicit Host(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The 32 bytes of a new token from the system's cryptographic source, as 64 hex digits.
tl::expected<std::string, Error> make_token();

// True when `a` and `b` are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tovana::app
