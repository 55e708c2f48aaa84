// The host's connections: one HttpSession per TCP connection, which becomes a PageSocket when the
// page opens its WebSocket. Every connection runs on a strand of its own, so its handlers never
// run at the same time even though the runtime's workers share the io_context.

#include "app/host/host.hpp"

#include "app/host/call_arguments.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/trace.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace tovana::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTokenHeader = "X-Tovana-Token";
constexpr std::string_view kPageHeader = "X-Tovana-Page";
constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kChannelsPath = "/channels";
// What is read of a page's WebSocket at a time; longer messages arrive in pieces.
constexpr std::size_t kPageReadChunk = 1u << 10;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Arguments up to this long are read on the connection's strand; a thread hop costs more.
constexpr std::size_t kArgumentsReadInPlace = 64u << 10;
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(20);
constexpr auto kLastAcceptDelay = std::chrono::milliseconds(1000);

class PageSocket;
class HttpSession;

}  // namespace

struct Host::State {
  State(asio::io_context& io, AssetTable assets, Handler handler)
      : io(io),
        acceptor(asio::make_strand(io)),
        accept_retry(acceptor.get_executor()),
        assets(std::move(assets)),
        handler(std::move(handler)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  // On the acceptor's strand, as is the delay.
  asio::steady_timer accept_retry;
  std::chrono::milliseconds accept_delay{0};
  std::string token;
  std::uint16_t port = 0;
  std::string address;  // "127.0.0.1:<port>"
  std::string origin;   // "http://127.0.0.1:<port>"
  std::string policy;   // the content-security policy of every answer
  std::string window;   // the label carried by the calls
  AssetTable assets;
  Handler handler;
  std::function<void(const WindowObservation&)> on_window_report;
  runtime::ThreadPool* argument_pool = nullptr;

  std::mutex mutex;  // guards what follows
  std::map<std::string, std::weak_ptr<PageSocket>> pages;
  std::uint64_t next_page = 1;
  // The connections that still speak HTTP; the page keeps some open between its calls.
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;
  std::uint64_t next_session = 1;
  // How many connections each client address holds.
  std::map<std::uint32_t, std::size_t> clients;
  bool stopped = false;

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

namespace {

using State = Host::State;

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// The value of the first `name=` parameter of the target's query.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The one value of `field`; none when it is missing or given more than once.
template <class Fields, class Name>
std::optional<std::string_view> single(const Fields& fields, Name name) {
  if (fields.count(name) != 1) return std::nullopt;
  auto it = fields.find(name);
  return std::string_view(it->value().data(), it->value().size());
}

enum class Route { kAsset, kCall, kSocket };

bool admitted(const State& state, const http::request_header<>& req, Route route) {
  auto host = single(req, http::field::host);
  if (!host || *host != state.address) return false;

  std::size_t origins = req.count(http::field::origin);
  if (origins > 1) return false;
  if (origins == 1) {
    if (*single(req, http::field::origin) != state.origin) return false;
  } else if (route != Route::kAsset) {
    return false;
  }

  std::optional<std::string_view> token;
  if (route == Route::kCall) {
    token = single(req, boost::string_view(kTokenHeader.data(), kTokenHeader.size()));
  } else {
    token = query_parameter(std::string_view(req.target().data(), req.target().size()), "token");
  }
  return token && same_secret(*token, state.token);
}

// One of the connections a client holds; the place is given back as it goes.
class ClientPlace {
 public:
  static std::unique_ptr<ClientPlace> take(std::shared_ptr<State> state, std::uint32_t client) {
    std::lock_guard lock(state->mutex);
    std::size_t& held = state->clients[client];
    if (held >= kMaxConnectionsPerClient) return nullptr;
    ++held;
    return std::unique_ptr<ClientPlace>(new ClientPlace(std::move(state), client));
  }
  ~ClientPlace() {
    std::lock_guard lock(state_->mutex);
    auto it = state_->clients.find(client_);
    if (--it->second == 0) state_->clients.erase(it);
  }
  ClientPlace(const ClientPlace&) = delete;
  ClientPlace& operator=(const ClientPlace&) = delete;

 private:
  ClientPlace(std::shared_ptr<State> state, std::uint32_t client)
      : state_(std::move(state)), client_(client) {}
  std::shared_ptr<State> state_;
  std::uint32_t client_;
};

// The WebSocket of one page: every channel the page handed over sends on it.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(beast::tcp_stream stream, std::shared_ptr<State> state,
             std::unique_ptr<ClientPlace> place)
      : ws_(std::move(stream)), state_(std::move(state)), place_(std::move(place)) {}

  void run(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // No limit on a message's length: it is read in pieces and what is past the cap is dropped,
    // so a long one is passed over rather than closing the page.
    ws_.read_message_max(0);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_accept();
    });
  }

  // Queues one frame; false when the page is gone or has fallen too far behind.
  bool send(std::string frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queued_bytes_ + frame.size() > kMaxQueuedChannelBytes) {
      // The queue is left to the write in flight, which may still be reading its front.
      closed_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
      return false;
    }
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_front(); });
    }
    return true;
  }

  // Closes the connection at once, whatever is queued.
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
  }

 private:
  void on_accept() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped) {
        drop();
        return;
      }
      id_ = std::to_string(state_->next_page++);
      state_->pages[id_] = weak_from_this();
    }
    Json hello = {{"page", id_}};
    send(hello.dump());
    read_next();
  }

  void read_next() {
    ws_.async_read_some(asio::buffer(chunk_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          if (ec) {
                            self->on_closed();
                            return;
                          }
                          self->on_read(n);
                          self->read_next();
                        });
  }

  void on_read(std::size_t n) {
    if (!oversized_) {
      if (incoming_.size() + n > kMaxPageReportBytes) {
        oversized_ = true;
        incoming_.clear();
        incoming_.shrink_to_fit();
      } else {
        incoming_.append(chunk_.data(), n);
      }
    }
    if (!ws_.is_message_done()) return;
    if (!oversized_ && ws_.got_text() && state_->on_window_report) {
      if (auto report = read_window_report(incoming_)) state_->on_window_report(*report);
    }
    incoming_.clear();
    oversized_ = false;
  }

  // On the strand, with writing_ set and the queue not empty.
  void write_front() {
    const std::string* frame = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      frame = &queue_.front();  // a deque keeps its elements in place as it grows at the back
    }
    ws_.text(true);
    ws_.async_write(
        asio::buffer(*frame),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    {
      std::lock_guard lock(mutex_);
      if (ec || closed_) {
        closed_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        writing_ = false;
        return;
      }
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
    }
    write_front();
  }

  void on_closed() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    std::lock_guard lock(state_->mutex);
    state_->pages.erase(id_);
  }

  void drop() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<State> state_;
  std::unique_ptr<ClientPlace> place_;  // the client's place that this connection holds
  std::string id_;
  std::array<char, kPageReadChunk> chunk_{};
  std::string incoming_;    // the message being read, up to the cap
  bool oversized_ = false;  // the message being read is past the cap

  std::mutex mutex_;  // guards what follows; the frames are sent from any thread
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// A channel the page handed over: its number on the page's WebSocket.
class PageChannel : public Channel {
 public:
  PageChannel(std::weak_ptr<PageSocket> socket, std::uint64_t id)
      : socket_(std::move(socket)), id_(id) {}

  bool send(const std::string& message) override {
    auto socket = socket_.lock();
    if (!socket) return false;
    // `message` is JSON text already; it is framed, not parsed again.
    return socket->send(fmt::format("{{\"channel\":{},\"message\":{}}}", id_, message));
  }

 private:
  std::weak_ptr<PageSocket> socket_;
  std::uint64_t id_;
};

ChannelResolver channel_resolver(const std::shared_ptr<State>& state, std::string page) {
  return [weak = std::weak_ptr<State>(state),
          page = std::move(page)](const Json& value) -> std::shared_ptr<Channel> {
    constexpr std::uint64_t kLargestSafeInteger = (std::uint64_t{1} << 53) - 1;
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find("channel");
    if (it == value.end() || !it->is_number_unsigned()) return nullptr;
    auto id = it->get<std::uint64_t>();
    if (id > kLargestSafeInteger) return nullptr;
    auto state = weak.lock();
    if (!state) return nullptr;
    std::lock_guard lock(state->mutex);
    auto found = state->pages.find(page);
    if (found == state->pages.end() || found->second.expired()) return nullptr;
    return std::make_shared<PageChannel>(found->second, id);
  };
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<State> state, std::unique_ptr<ClientPlace> place)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        state_(std::move(state)),
        place_(std::move(place)) {}
  ~HttpSession() {
    std::lock_guard lock(state_->mutex);
    state_->sessions.erase(id_);
  }

  void run() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->stopped) {
        id_ = state_->next_session++;
        state_->sessions[id_] = weak_from_this();
      }
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->id_ == 0) return self->shut();
      self->read_header();
    });
  }

  // The host stops: a connection waiting for its next request is closed; a call in flight is
  // answered, and the connection closed after it.
  void stop() {
    asio::dispatch(executor_, [self = shared_from_this()] {
      if (!self->in_call_ && !self->upgraded_) self->shut();
    });
  }

  // Answers the call in flight; from any thread.
  void answer(unsigned status, std::string content_type, std::string body) {
    asio::post(executor_, [self = shared_from_this(), status, type = std::move(content_type),
                           body = std::move(body)]() mutable {
      self->in_call_ = false;
      self->respond(status, std::move(type), std::move(body), self->keep_alive_);
    });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(kMaxCallBytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        respond(431, "text/plain", "request header fields too large", false);
        return;
      }
      if (ec == http::error::body_limit) return too_large();  // told by Content-Length
      shut();
      return;
    }
    // A request that arrives as the host stops must not start anything.
    if (state_->is_stopped()) {
      respond(503, "text/plain", "the interface host is stopped", false);
      return;
    }
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = path_of(target);

    if (websocket::is_upgrade(req)) {
      if (path != kChannelsPath || !admitted(*state_, req, Route::kSocket)) return refuse();
      upgraded_ = true;
      auto socket = std::make_shared<PageSocket>(std::move(stream_), state_, std::move(place_));
      socket->run(parser_->release());
      return;
    }
    if (req.method() == http::verb::post && path.substr(0, kInvokePrefix.size()) == kInvokePrefix) {
      if (!admitted(*state_, req, Route::kCall)) return refuse();
      http::async_read(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_call(ec); });
      return;
    }
    if (req.method() == http::verb::get) {
      if (!admitted(*state_, req, Route::kAsset)) return refuse();
      AssetResponse asset = serve_asset(state_->assets, target);
      respond(asset.status, std::move(asset.content_type), std::move(asset.body), keep_alive_);
      return;
    }
    respond(405, "text/plain", "method not allowed", false);
  }

  void on_call(beast::error_code ec) {
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
      shut();
      return;
    }
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    auto type = (*req)[http::field::content_type];
    if (std::string_view(type.data(), type.size()) == "application/octet-stream") {
      const std::string& body = req->body();
      return start_call(*req, std::vector<std::uint8_t>(body.begin(), body.end()));
    }
    if (state_->argument_pool && req->body().size() > kArgumentsReadInPlace) {
      // A long text is read on the pool: on the workers it would hold up every connection and
      // every task that shares them. The job owns what it reads; the session waits for it.
      in_call_ = true;
      auto read = [self = shared_from_this(), req] {
        auto args =
            std::make_shared<tl::expected<Json, std::string>>(read_call_arguments(req->body()));
        asio::post(self->executor_, [self, req, args] {
          self->in_call_ = false;
          self->on_arguments(*req, std::move(*args));
        });
      };
      state_->argument_pool->post(std::move(read));
      return;
    }
    on_arguments(*req, read_call_arguments(req->body()));
  }

  void on_arguments(const http::request<http::string_body>& req,
                    tl::expected<Json, std::string> args) {
    if (!args) {
      respond(400, "text/plain; charset=utf-8", std::move(args).error(), keep_alive_);
      return;
    }
    start_call(req, std::move(*args));
  }

  void start_call(const http::request<http::string_body>& req, Payload payload) {
    std::string_view target(req.target().data(), req.target().size());
    std::string command(path_of(target).substr(kInvokePrefix.size()));
    auto page_field = req[boost::string_view(kPageHeader.data(), kPageHeader.size())];
    std::string page(page_field.data(), page_field.size());

    if (state_->is_stopped()) {
      respond(503, "text/plain", "the interface host is stopped", false);
      return;
    }
    in_call_ = true;
    auto responder = std::make_shared<CallResponder>(shared_from_this());
    state_->handler(Call(std::move(command), std::move(payload), std::move(responder),
                         channel_resolver(state_, std::move(page)), state_->window));
  }

  void refuse() { respond(403, "text/plain", "forbidden", false); }
  void too_large() {
    respond(413, "text/plain", fmt::format("a call is at most {} bytes", kMaxCallBytes), false);
  }

  void respond(unsigned status, std::string content_type, std::string body, bool keep_alive) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, content_type);
    res->set(http::field::access_control_allow_origin, state_->origin);
    res->set("Content-Security-Policy", state_->policy);
    res->keep_alive(keep_alive && !state_->is_stopped());
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          self->shut();
                          return;
                        }
                        self->read_header();
                      });
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Answers a command call once; a call dropped unanswered (its task cancelled as the runtime
  // stops) still gets an answer, so the page's promise settles.
  class CallResponder : public Responder {
   public:
    explicit CallResponder(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}
    ~CallResponder() override {
      if (!answered_.exchange(true)) {
        session_->answer(500, "text/plain; charset=utf-8", "the command ended without an answer");
      }
    }
    void resolve(const Json& value) override {
      if (answered_.exchange(true)) return;
      session_->answer(200, "application/json",
                       value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
      if (answered_.exchange(true)) return;
      session_->answer(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
    }
    void reject(const std::string& error) override {
      if (answered_.exchange(true)) return;
      session_->answer(400, "text/plain; charset=utf-8", error);
    }

   private:
    std::shared_ptr<HttpSession> session_;
    std::atomic<bool> answered_{false};
  };

  beast::tcp_stream stream_;
  // The connection's strand, kept apart from the stream, which the page's WebSocket takes over.
  beast::tcp_stream::executor_type executor_;
  std::shared_ptr<State> state_;
  std::unique_ptr<ClientPlace> place_;  // the client's place that this connection holds
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  std::uint64_t id_ = 0;   // 0: not registered, the host had stopped
  bool in_call_ = false;   // a command call has been handed over and not answered yet
  bool upgraded_ = false;  // the stream is the page's WebSocket's now
};

void accept_next(const std::shared_ptr<State>& state);

// Out of descriptors or memory, accepting fails again at once for as long as the connection waits
// in the backlog: the host waits before the next try, longer each time, rather than spin.
void retry_later(const std::shared_ptr<State>& state, int err) {
  state->accept_delay = std::clamp(state->accept_delay * 2, kFirstAcceptDelay, kLastAcceptDelay);
  runtime::trace::event_in("tovana_app::host", runtime::trace::Level::kWarn,
                           "the interface host cannot accept a connection",
                           {{"error", std::string(std::strerror(err))},
                            {"retry_ms", std::to_string(state->accept_delay.count())}});
  state->accept_retry.expires_after(state->accept_delay);
  state->accept_retry.async_wait([state](beast::error_code ec) {
    if (ec || !state->acceptor.is_open()) return;
    accept_next(state);
  });
}

// Accepts with accept4 rather than Asio's accept, so that a connection is close-on-exec from the
// moment it exists: a browser or opener started at that moment would otherwise inherit it.
void accept_next(const std::shared_ptr<State>& state) {
  state->acceptor.async_wait(tcp::acceptor::wait_read, [state](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) return;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(state->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                       &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // These concern the one connection (gone before it was taken) or none at all.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        accept_next(state);
      } else {
        retry_later(state, err);
      }
      return;
    }
    state->accept_delay = {};
    auto place = ClientPlace::take(state, peer.sin_addr.s_addr);
    tcp::socket socket(asio::make_strand(state->io));
    beast::error_code assigned;
    if (place) socket.assign(tcp::v4(), fd, assigned);
    if (!place || assigned) {
      ::close(fd);
    } else {
      std::make_shared<HttpSession>(std::move(socket), state, std::move(place))->run();
    }
    accept_next(state);
  });
}

}  // namespace

tl::expected<std::unique_ptr<Host>, Error> Host::start(asio::io_context& io, AssetTable assets,
                                                       Handler handler, HostOptions options) {
  auto token = make_token();
  if (!token)
    return tl::make_unexpected(
        std::move(token).error().context("failed to start the interface host"));
  auto state = std::make_shared<State>(io, std::move(assets), std::move(handler));
  state->token = std::move(*token);
  state->on_window_report = std::move(options.on_window_report);
  state->argument_pool = options.argument_pool;
  state->window = std::move(options.window);

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  auto fail = [](std::string_view what, const beast::error_code& e) {
    return tl::make_unexpected(Error(fmt::format("{}: {}", what, e.message()))
                                   .context("failed to start the interface host"));
  };
  // Made here rather than by Asio, which opens it without close-on-exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return fail("cannot open a socket", beast::error_code(errno, beast::system_category()));
  state->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("cannot open a socket", ec);
  }
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("cannot set up the socket", ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail(fmt::format("cannot listen on {}", endpoint.address().to_string()), ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen", ec);

  state->port = state->acceptor.local_endpoint().port();
  state->address = fmt::format("127.0.0.1:{}", state->port);
  state->origin = "http://" + state->address;
  state->policy = content_security_policy(state->origin, state->assets.script_hashes());
  asio::dispatch(state->acceptor.get_executor(), [state] { accept_next(state); });
  return std::unique_ptr<Host>(new Host(std::move(state)));
}

Host::Host(std::shared_ptr<State> state) : state_(std::move(state)) {}

Host::~Host() {
  stop();
}

std::uint16_t Host::port() const {
  return state_->port;
}

std::string Host::address() const {
  return state_->address;
}

std::string Host::page_url() const {
  return fmt::format("{}/?token={}", state_->origin, state_->token);
}

const std::string& Host::token() const {
  return state_->token;
}

void Host::stop() {
  std::vector<std::shared_ptr<PageSocket>> pages;
  std::vector<std::shared_ptr<HttpSession>> sessions;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, weak] : state_->pages) {
      if (auto page = weak.lock()) pages.push_back(std::move(page));
    }
    state_->pages.clear();
    for (auto& [id, weak] : state_->sessions) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& page : pages)
    page->close();
  for (auto& session : sessions)
    session->stop();
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->accept_retry.cancel();
  });
}

}  // namespace tovana::app
