/*
 * Serves scripted HTTP/1.1 answers on a loopback port from one io thread, and records every
 * request so tests can inspect it. The constructor binds an acceptor to a free port and starts a
 * thread that runs the io_context. An accept coroutine spawns one serve coroutine per connection;
 * serve parses each request, logs it, asks reply_for for the scripted answer and writes that
 * answer back. The endpoint table and the log are shared between the io thread and test threads
 * under one mutex, while the acceptor and the socket set change only on the io thread, so
 * refuse_connections, accept_connections and the destructor go through on_io.
 */
#include "cloud/testing/stand_in.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tovana::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Case-insensitive equality for header names and parameter keys. The lengths must match first, so
// "name" and "name " differ; the cast to unsigned char keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped, from both ends; an all-blank view becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The value of `key=value` (quoted or not) among the `;`-separated parameters of a header.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Walks the `;`-separated items: for `multipart/form-data; boundary="ab c"` the item
  // `boundary="ab c"` matches and gives `ab c`. Items without `=` are skipped, the first match
  // wins, and quotes are removed only when both ends carry one.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = trim(value.substr(pos, end - pos));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), key)) {
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // Past the last item, end + 1 exceeds the size and the loop stops.
    pos = end + 1;
  }
  return std::nullopt;
}

// Splits a multipart body at its "--boundary" lines. A Content-Type without a boundary yields no
// parts. A part whose header block has no blank line, or that has no following "\r\n--boundary",
// stops the scan and is dropped. The closing "--boundary--" ends the loop.
std::vector<Part> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<Part> parts;
  auto boundary = header_parameter(content_type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    std::size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) break;
    // The search starts after the header block, so delimiter-like bytes inside the headers never
    // end the part; the leading CRLF belongs to the delimiter, not to the data.
    std::size_t next = body.find("\r\n" + delimiter, headers_end + 4);
    if (next == std::string_view::npos) break;
    Part part;
    std::string_view headers = body.substr(pos, headers_end - pos);
    std::size_t line_start = 0;
    // `<=` lets a last line without a trailing CRLF be read; stepping two past the size ends the
    // loop.
    while (line_start <= headers.size()) {
      std::size_t line_end = headers.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = headers.size();
      std::string_view line = headers.substr(line_start, line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          // A disposition without a name gives an empty name rather than none, while a missing
          // filename stays none.
          part.name = header_parameter(value, "name").value_or("");
          part.filename = header_parameter(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    // The data is every byte between the blank line and the CRLF before the next delimiter,
    // unchanged.
    part.data = std::string(body.substr(headers_end + 4, next - headers_end - 4));
    parts.push_back(std::move(part));
    // This points at the next delimiter itself, so the loop head steps over it.
    pos = next + 2;
  }
  return parts;
}

// The script of one method and path: either a handler, or replies plus the index of the next one
// to send. answer() keeps replies non-empty whenever no handler is set.
struct Endpoint {
  std::vector<Reply> replies;
  std::size_t next = 0;
  std::function<Reply(const Request&)> handler;
};

}  // namespace

// A linear scan in arrival order, so a repeated header gives its first value.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json Request::json() const {
  // Parsing with exceptions off yields a discarded value on bad input, which is mapped to a JSON
  // null.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

std::vector<std::string> Request::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts)
    names.push_back(p.name);
  return names;
}

Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json(const char* body, unsigned status) {
  return json(std::string(body), status);
}

Reply Reply::json(const nlohmann::json& body, unsigned status) {
  return json(body.dump(), status);
}

Reply Reply::bytes(std::string body, std::string content_type, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::status_only(unsigned status) {
  Reply r;
  r.status = status;
  // Clearing the default application/json means no Content-Type header is sent; the body stays
  // empty.
  r.content_type.clear();
  return r;
}

struct StandIn::Impl {
  asio::io_context io;
  // The work guard keeps io.run from returning while no handler is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string url;
  std::set<std::shared_ptr<tcp::socket>> sockets;  // touched on the io thread only

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Endpoint> endpoints;
  std::vector<Request> log;
  // Makes each ticket_reply distinct; it is atomic because ticket_reply may run both on a test
  // thread and in a handler on the io thread.
  std::atomic<unsigned> tickets{0};

  // Runs `f` on the io thread and waits for it.
  template <class F>
  void on_io(F f) {
    // The promise and f live on the caller's stack and are captured by reference, which holds only
    // because the wait below outlasts the posted lambda. The caller must not be the io thread,
    // which has to run that lambda.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void open(std::uint16_t wanted) {
    acceptor = std::make_shared<tcp::acceptor>(io);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), wanted);
    acceptor->open(at.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    // The loop holds its own shared_ptr, so the acceptor outlives a reset of the member.
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      co_await a->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      // Any accept error ends the loop, including the one caused by closing the acceptor; the next
      // open() starts a new loop.
      if (ec) co_return;
      sockets.insert(socket);
      asio::co_spawn(io, serve(socket), asio::detached);
    }
  }

  // The lookup is exact on method and the query-less path. For replies [A, B], calls get A, B, B,
  // …, because next advances only while a later reply exists.
  Reply reply_for(const Request& request) {
    std::unique_lock lock(mutex);
    auto it = endpoints.find({request.method, request.path});
    if (it == endpoints.end()) return Reply::json(R"({"error":"not_scripted"})", 404);
    Endpoint& e = it->second;
    if (e.handler) {
      // Copied under the lock, so an answer() that replaces this endpoint during the call cannot
      // destroy the running function.
      auto handler = e.handler;
      // Handlers may look at the log or script other endpoints.
      lock.unlock();
      return handler(request);
    }
    // Copied, so the stored reply is still there to repeat.
    Reply r = e.replies[e.next];
    if (e.next + 1 < e.replies.size()) ++e.next;
    return r;
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    // One buffer serves the whole connection, so bytes read past one message stay for the next.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // Each message needs a fresh parser. The body limit is raised to 512 MiB so that large
      // uploads pass beast's much smaller default.
      http::request_parser<http::string_body> parser;
      parser.body_limit(512u * 1024 * 1024);
      co_await http::async_read(*socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto message = parser.release();

      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Without a '?', find gives npos and substr keeps the whole target.
      request.path = request.target.substr(0, request.target.find('?'));
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      // rfind at 0 tests for a prefix; the media type is compared case-sensitively.
      if (auto type = request.header("Content-Type");
          type && type->rfind("multipart/form-data", 0) == 0) {
        request.parts = parse_multipart(*type, request.body);
      }
      {
        std::lock_guard lock(mutex);
        // The request is logged before its reply is chosen, so a handler sees its own request in
        // requests().
        log.push_back(request);
      }
      Reply reply = reply_for(request);
      // The timer waits on the io thread without blocking other connections, in real time rather
      // than on a test's driven clock.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }

      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                 message.version()};
      response.set(http::field::server, "tovana-stand-in");
      if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
      // Explicit headers are set last, so they override same-named fields, Content-Type included.
      for (const auto& [k, v] : reply.headers)
        response.set(k, v);
      response.body() = std::move(reply.body);
      response.keep_alive(message.keep_alive());
      // prepare_payload sets Content-Length from the body; turning chunked on afterwards replaces
      // it with chunked encoding.
      response.prepare_payload();
      if (reply.chunked) response.chunked(true);
      co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, ec));
      // The connection ends after a failed write, or when the client did not ask for keep-alive.
      if (ec || !message.keep_alive()) break;
    }
    // Errors from shutting down a socket that is already closed land in ec_ignored.
    socket->shutdown(tcp::socket::shutdown_both, ec_ignored);
    socket->close(ec_ignored);
    sockets.erase(socket);
  }

  boost::system::error_code ec_ignored;
};

// The guard exists before run starts, so run waits for work instead of returning at once. open
// runs here before the io thread exists.
StandIn::StandIn() : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->open(0);
  impl_->url = "http://127.0.0.1:" + std::to_string(impl_->port);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Closing on the io thread makes pending accepts and reads finish with errors. Releasing the guard
// and stopping io then ends run, so join returns.
StandIn::~StandIn() {
  impl_->on_io([this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    for (const auto& s : impl_->sockets)
      s->close(ec);
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

const std::string& StandIn::url() const {
  return impl_->url;
}
std::uint16_t StandIn::port() const {
  return impl_->port;
}

std::string StandIn::ticket_url(std::string_view name) const {
  return impl_->url + "/tickets/" + std::string(name);
}

Reply StandIn::ticket_reply(std::string_view name, nlohmann::json fields) {
  // The pre-increment gives 1, 2, …, so the first ticket_reply("segment") gives
  // "ticket-segment-1"; any "ticket" or "url" already in fields is overwritten.
  fields["ticket"] = "ticket-" + std::string(name) + "-" + std::to_string(++impl_->tickets);
  fields["url"] = ticket_url(name);
  return Reply::json(fields);
}

void StandIn::answer(std::string method, std::string path, std::vector<Reply> replies) {
  // An empty script becomes one 404 not_scripted reply, so reply_for can always read replies[0].
  // Replacing an endpoint restarts its script at the first reply.
  if (replies.empty()) replies.push_back(Reply::json(R"({"error":"not_scripted"})", 404));
  std::lock_guard lock(impl_->mutex);
  impl_->endpoints[{std::move(method), std::move(path)}] = Endpoint{std::move(replies), 0, nullptr};
}

void StandIn::answer(std::string method, std::string path,
                     std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(impl_->mutex);
  // A handler endpoint has no replies; reply_for uses the handler whenever it is set.
  impl_->endpoints[{std::move(method), std::move(path)}] = Endpoint{{}, 0, std::move(handler)};
}

std::vector<Request> StandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so callers can read it while connections keep appending.
  return impl_->log;
}

std::vector<Request> StandIn::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    // Exact match on the method and the query-less path.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void StandIn::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void StandIn::refuse_connections() {
  impl_->on_io([this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    // The reset lets accept_connections see that the acceptor is closed; keep-alive connections
    // are closed as well.
    impl_->acceptor.reset();
    for (const auto& s : impl_->sockets)
      s->close(ec);
  });
}

void StandIn::accept_connections() {
  impl_->on_io([this] {
    // Reopens on the port recorded at the first open, and does nothing while an acceptor exists.
    if (!impl_->acceptor) impl_->open(impl_->port);
  });
}

}  // namespace tovana::cloud::testing
