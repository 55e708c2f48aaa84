/*
 * Exercises the local HTTP and WebSocket host that serves the interface page and carries its
 * command calls, together with the window that owns such a host. The HostTest fixture starts a
 * host on the runtime's I/O context. Its handler answers three test-only commands itself and
 * passes every other call to a Registry, and tests talk to the host over real loopback sockets
 * through Beast. A request is served only when it carries the host's Host, Origin and token. Page
 * sockets receive channel messages and send window reports, which reach the fixture through
 * on_window_report. The window tests keep window frames and the chosen port in files under a
 * temporary folder, and they poll with eventually until asynchronous saves show up.
 */
#include "app/host/host.hpp"
#include "app/commands/bodies.hpp"
#include "app/host/embedded_assets.hpp"
#include "app/host/call_arguments.hpp"
#include "app/interface/registry.hpp"
#include "app/shell/host_window.hpp"
#include "app/tests/warnings.hpp"

#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

namespace tovana::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

// The parts of an HTTP answer the tests compare. Beast gives an empty string for an absent header,
// so a missing policy reads as "".
struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string policy;  // Content-Security-Policy
};

class HostTest : public ::testing::Test {
 protected:
  // The runtime is built first, because the app handle, the registry and the host all run on it.
  HostTest() : runtime_(runtime::RuntimeOptions::small()) {
    app_ = std::make_shared<AppHandle>(runtime_);
    registry_ = std::make_shared<Registry>(app_, built_body, managed_context);
    // The registry is captured by shared_ptr, so it lives as long as the handler the host holds.
    auto handler = [registry = registry_](Call call) {
      // A command of this test only: sends `count` numbered messages on the channel it is given.
      if (call.command == "test_publish") {
        const auto& args = std::get<Json>(call.payload);
        // channels turns the JSON given for onMessage into a channel of the calling page. When it
        // cannot, there is no channel and the call is rejected, which
        // AChannelNeedsThePageOfTheCall relies on.
        auto channel = call.channels ? call.channels(args.value("onMessage", Json())) : nullptr;
        if (!channel) {
          call.responder->reject("no channel");
          return;
        }
        // A missing "count" is taken as 0, so nothing is sent.
        for (int i = 0; i < args.value("count", 0); ++i) {
          channel->send(Json({{"n", i}}).dump());
        }
        call.responder->resolve(nullptr);
        return;
      }
      if (call.command == "test_bytes") {
        call.responder->resolve_bytes({0, 1, 255, 10});
        return;
      }
      // Sends messages of a mebibyte until the channel refuses one; answers how many it took.
      if (call.command == "test_flood") {
        const auto& args = std::get<Json>(call.payload);
        auto channel = call.channels ? call.channels(args.value("onMessage", Json())) : nullptr;
        // One JSON string of 1 << 20 'x' characters, quoted by dump. The 1000 bound ends the loop
        // if the channel never refuses.
        const std::string message = Json(std::string(1 << 20, 'x')).dump();
        int sent = 0;
        while (channel && sent < 1000 && channel->send(message))
          ++sent;
        call.responder->resolve(sent);
        return;
      }
      registry->handle(std::move(call));
    };
    HostOptions options;
    options.argument_pool = &runtime_.blocking_pool();
    // Reports may arrive on the host's threads, so the vector is only touched under
    // reports_mutex_.
    options.on_window_report = [this](const WindowObservation& observed) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(observed);
    };
    auto host = Host::start(runtime_.io_context(), embedded_assets(), handler, std::move(options));
    EXPECT_TRUE(host) << host.error().display();
    host_ = std::move(*host);
  }

  // Returns a copy taken under the lock, so the caller can look at it without holding the mutex.
  std::vector<WindowObservation> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }

  std::string origin() const { return "http://" + host_->address(); }

  // Each request opens a new connection and speaks HTTP/1.1 (the 11). prepare_payload sets
  // Content-Length from the body. connect_to lets a test dial another loopback address, and a
  // failed connect throws boost::system::system_error.
  Reply request(http::verb verb, const std::string& target,
                const std::map<std::string, std::string>& headers, const std::string& body = "",
                std::string_view connect_to = "127.0.0.1") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(connect_to), host_->port()));
    http::request<http::string_body> req(verb, target, 11);
    for (const auto& [k, v] : headers)
      req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body(),
                 std::string(res["Content-Security-Policy"])};
  }

  // The headers of a call from the host's own page.
  std::map<std::string, std::string> call_headers(std::optional<std::string> page = {}) {
    // A call proves where it comes from with the host's Host, its own Origin and the token in
    // X-Tovana-Token. X-Tovana-Page names the page socket, so that channels can be found for the
    // call.
    std::map<std::string, std::string> h = {{"Host", host_->address()},
                                            {"Origin", origin()},
                                            {"X-Tovana-Token", host_->token()},
                                            {"Content-Type", "application/json"}};
    if (page) h["X-Tovana-Page"] = *page;
    return h;
  }

  // The page itself is fetched with the token in the query, not in a header.
  std::string page_target() const { return "/?token=" + host_->token(); }

  // Members are destroyed in reverse order, so host_ goes before the registry and the runtime it
  // runs on.
  runtime::Runtime runtime_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Host> host_;
  std::mutex reports_mutex_;
  std::vector<WindowObservation> reports_;
};

// The page and its script are served with the token and the host's own Host. page_url is the same
// address a browser would be sent to.
TEST_F(HostTest, ServesThePageToItsOwnOrigin) {
  Reply page = request(http::verb::get, page_target(), {{"Host", host_->address()}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Tovana</title>"), std::string::npos);

  Reply script = request(http::verb::get, "/host.js?token=" + host_->token(),
                         {{"Host", host_->address()}, {"Origin", origin()}});
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(host_->page_url(), origin() + page_target());
}

// The source of the entry page's first inline script, the theme script, hashed here from the page.
std::string theme_script_source() {
  // The page is read from the interface folder as built, so the hash follows any change to the
  // script.
  std::ifstream in(std::string(TOVANA_INTERFACE_DIR) + "/index.html");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 8 skips the "<script>" tag itself, so the substring holds exactly the script text up to
  // "</script>".
  auto open = page.find("<script>") + 8;
  std::string script = page.substr(open, page.find("</script>", open) - open);
  EXPECT_NE(script.find("tovana.theme"), std::string::npos);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 of 32 bytes is 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence 45. The
  // result is the policy's 'sha256-…' hash-source form.
  unsigned char base64[45];
  EVP_EncodeBlock(base64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST_F(HostTest, EveryAnswerCarriesAPolicyOfTheHostsOwnOrigin) {
  Reply page = request(http::verb::get, page_target(), {{"Host", host_->address()}});
  const std::string& policy = page.policy;
  EXPECT_EQ(policy.find("default-src " + origin() + ";"), 0u) << policy;
  EXPECT_NE(policy.find("script-src " + origin() + " 'wasm-unsafe-eval' "), std::string::npos);
  EXPECT_NE(policy.find(theme_script_source()), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src " + origin() + " ws://" + host_->address() + ";"),
            std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  for (const char* loose : {"'unsafe-inline'", "'unsafe-eval'", "*", "data:", "http:;"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
  }
  Reply call = request(http::verb::post, "/invoke/report_timing", call_headers(),
                       R"({"label":"a","detail":"b"})");
  EXPECT_EQ(call.policy, policy);
  // Without a token this page request is refused, and the refusal still carries the policy.
  EXPECT_EQ(request(http::verb::get, "/", {{"Host", host_->address()}}).policy, policy);  // 403
}

// A second host is started with the window label "about". Its handler passes on the label each
// call carries through a promise and answers null.
TEST_F(HostTest, CallsCarryTheLabelOfTheHostsWindow) {
  HostOptions options;
  options.window = "about";
  auto label = std::make_shared<std::promise<std::string>>();
  auto other = Host::start(
      runtime_.io_context(), embedded_assets(),
      [label](Call call) {
        label->set_value(call.window);
        call.responder->resolve(nullptr);
      },
      options);
  ASSERT_TRUE(other);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*other)->port()));
  http::request<http::string_body> req(http::verb::post, "/invoke/app.version", 11);
  std::string address = (*other)->address();
  req.set(http::field::host, address);
  req.set(http::field::origin, "http://" + address);
  req.set("X-Tovana-Token", (*other)->token());
  req.body() = "{}";
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  // The handler runs before the answer is written, so the future is already set once the 200 has
  // been read.
  EXPECT_EQ(label->get_future().get(), "about");
}

TEST_F(HostTest, RefusesWhatDoesNotProveItComesFromThePage) {
  std::string token = host_->token();
  std::string wrong = token;
  // Flipping the last character between '0' and '1' gives a token of the same length that differs
  // in one place.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string what;
    http::verb verb;
    std::string target;
    std::map<std::string, std::string> headers;
  };
  const std::string host = host_->address();
  const Case cases[] = {
      {"no token", http::verb::get, "/", {{"Host", host}}},
      {"a wrong token", http::verb::get, "/?token=" + wrong, {{"Host", host}}},
      {"a token too short", http::verb::get, "/?token=" + token.substr(1), {{"Host", host}}},
      {"a foreign Origin",
       http::verb::get,
       page_target(),
       {{"Host", host}, {"Origin", "http://evil.example"}}},
      {"the null Origin", http::verb::get, page_target(), {{"Host", host}, {"Origin", "null"}}},
      {"a foreign Host", http::verb::get, page_target(), {{"Host", "evil.example"}}},
      {"localhost as Host",
       http::verb::get,
       page_target(),
       {{"Host", "localhost:" + std::to_string(host_->port())}}},
      {"no Host", http::verb::get, page_target(), {}},
      {"a call without a token",
       http::verb::post,
       "/invoke/get_models",
       {{"Host", host}, {"Origin", origin()}}},
      {"a call with the token in the query only",
       http::verb::post,
       "/invoke/get_models?token=" + token,
       {{"Host", host}, {"Origin", origin()}}},
      {"a call without an Origin",
       http::verb::post,
       "/invoke/get_models",
       {{"Host", host}, {"X-Tovana-Token", token}}},
      {"a call from a foreign Origin",
       http::verb::post,
       "/invoke/get_models",
       {{"Host", host}, {"Origin", "http://127.0.0.1:1"}, {"X-Tovana-Token", token}}},
      {"a call to a foreign Host",
       http::verb::post,
       "/invoke/get_models",
       {{"Host", "127.0.0.1:1"}, {"Origin", origin()}, {"X-Tovana-Token", token}}},
  };
  for (const auto& c : cases) {
    // The "{}" body is sent with the GET requests too; the refusal does not depend on it.
    Reply r = request(c.verb, c.target, c.headers, "{}");
    EXPECT_EQ(r.status, 403u) << c.what;
    EXPECT_EQ(r.body, "forbidden") << c.what;
  }
}

TEST_F(HostTest, ListensOnLoopbackOnly) {
  // The port is chosen when the host starts, so it is never 0.
  EXPECT_EQ(host_->address(), "127.0.0.1:" + std::to_string(host_->port()));
  EXPECT_NE(host_->port(), 0);
  // Another loopback address reaches every socket bound to all addresses; it does not reach ours.
  EXPECT_THROW(
      request(http::verb::get, page_target(), {{"Host", host_->address()}}, "", "127.0.0.2"),
      boost::system::system_error);
}

// Each host draws its own 64-character token and port. same_secret is true only for equal length
// and equal content.
TEST_F(HostTest, TokensAreFreshAndLong) {
  auto other = Host::start(runtime_.io_context(), embedded_assets(), [](Call) {});
  ASSERT_TRUE(other);
  EXPECT_EQ(host_->token().size(), 64u);
  EXPECT_NE(host_->token(), (*other)->token());
  EXPECT_NE(host_->port(), (*other)->port());
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
}

// Asking for the port the fixture's host already holds fails. The outer error names the start-up,
// and the message as displayed includes the listening failure under it.
TEST_F(HostTest, APortInUseIsAnError) {
  HostOptions options;
  options.port = host_->port();
  auto second = Host::start(
      runtime_.io_context(), embedded_assets(), [](Call) {}, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain().front(), "failed to start the interface host");
  EXPECT_NE(second.error().display().find("cannot listen on 127.0.0.1"), std::string::npos)
      << second.error().display();
}

// A successful call answers the JSON text "null". Missing keys, an unknown name (names match
// case-sensitively) and text that is not JSON each answer 400 with their message as the body.
TEST_F(HostTest, ACommandCallRoundTrip) {
  Reply ok = request(http::verb::post, "/invoke/report_timing", call_headers(),
                     R"({"label":"first paint","detail":"12 ms"})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, "null");

  Reply bad_args = request(http::verb::post, "/invoke/report_timing", call_headers(), "{}");
  EXPECT_EQ(bad_args.status, 400u);
  EXPECT_EQ(bad_args.body,
            "invalid args `label` for command `report_timing`: command report_timing missing "
            "required key label");

  Reply unknown = request(http::verb::post, "/invoke/Report_Timing", call_headers(), "{}");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, "Command Report_Timing not found");

  Reply not_json = request(http::verb::post, "/invoke/report_timing", call_headers(), "{");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_EQ(not_json.body, "the arguments are not valid JSON");

  // A binary result travels as it is.
  Reply bytes = request(http::verb::post, "/invoke/test_bytes", call_headers(), "{}");
  EXPECT_EQ(bytes.status, 200u);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\x00\x01\xff\n", 4));

  // An async command answers from the runtime's worker.
  Reply unbuilt = request(http::verb::post, "/invoke/find_import_language", call_headers(), "{}");
  EXPECT_EQ(unbuilt.status, 400u);
  EXPECT_EQ(unbuilt.body, "command find_import_language is not built yet");
}

// report_timing's own arguments, then `extra` members of the object.
std::string timing_args(const std::string& extra) {
  // For example, timing_args("") gives {"label":"paint","detail":"1 ms"}. Anything in extra
  // follows the two own keys after a comma.
  return R"({"label":"paint","detail":"1 ms")" + (extra.empty() ? "" : "," + extra) + "}";
}

// For example, n = 2 gives "k0":0,"k1":0, with no trailing comma.
std::string padding_keys(std::size_t n) {
  std::string keys;
  for (std::size_t i = 0; i < n; ++i)
    keys += fmt::format("{}\"k{}\":0", i ? "," : "", i);
  return keys;
}

// For example, levels = 3 gives "[[[]]]". Placed inside the outer object, this nests one level
// deeper than levels.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// own_keys counts label and detail, so cap − 2 padding keys makes exactly the cap and one more
// goes past it. The key cap holds for each object, inner ones too. The far-apart duplicate repeats
// k5 after 100 keys. One name in two different objects is allowed. The last case has 2 own keys,
// "long" and the cap's worth of padding, so it is past the cap even on the long-text path.
TEST_F(HostTest, ArgumentsAreHeldToTheirKeysAndNestingBeforeTheyAreRead) {
  const std::size_t own_keys = 2;
  const std::string long_member = "\"long\":\"" + std::string(1 << 20, 'x') + "\"";
  struct Case {
    std::string what, body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"keys up to the cap", timing_args(padding_keys(kMaxArgumentKeys - own_keys)), 200, "null"},
      {"one key past the cap", timing_args(padding_keys(kMaxArgumentKeys - own_keys + 1)), 400,
       "the arguments hold an object of more than 1024 keys"},
      {"too many keys in an inner object",
       timing_args("\"x\":{" + padding_keys(kMaxArgumentKeys + 1) + "}"), 400,
       "the arguments hold an object of more than 1024 keys"},
      {"nesting up to the cap", timing_args("\"x\":" + nested_arrays(kMaxArgumentDepth - 1)), 200,
       "null"},
      {"one level past the cap", timing_args("\"x\":" + nested_arrays(kMaxArgumentDepth)), 400,
       "the arguments nest deeper than 64 levels"},
      {"a text cut short", R"({"label":"paint")", 400, "the arguments are not valid JSON"},
      {"a key twice", R"({"label":"paint","detail":"1 ms","label":"other"})", 400,
       "the arguments give a key twice in one object"},
      {"a key twice in an inner object, far apart",
       timing_args("\"x\":{\"k5\":1," + padding_keys(100) + "}"), 400,
       "the arguments give a key twice in one object"},
      {"one key in two objects", timing_args(R"("x":{"label":1},"y":[{"label":2}])"), 200, "null"},
      // Long texts are read off the host's threads, to the same rules.
      {"a long text", timing_args(long_member), 200, "null"},
      {"a long text past the cap", timing_args(long_member + "," + padding_keys(kMaxArgumentKeys)),
       400, "the arguments hold an object of more than 1024 keys"},
  };
  for (const auto& c : cases) {
    Reply r = request(http::verb::post, "/invoke/report_timing", call_headers(), c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
}

// The head is written raw with a Content-Length one past the cap and no body. The 413 still
// arrives, so the host judges the call by its header alone.
TEST_F(HostTest, ACallLargerThanTheCapIsRefusedUnread) {
  // Only the header is sent: the answer comes before any of the body is read.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host_->port()));
  std::string head = "POST /invoke/report_timing HTTP/1.1\r\nHost: " + host_->address() +
                     "\r\nOrigin: " + origin() + "\r\nX-Tovana-Token: " + host_->token() +
                     "\r\nContent-Length: " + std::to_string(kMaxCallBytes + 1) + "\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "a call is at most 33554432 bytes");
}

// A blocking WebSocket client with its own io_context. An empty origin sends no Origin header at
// all, and a refused upgrade makes the constructor throw from handshake.
class PageSocket {
 public:
  PageSocket(std::uint16_t port, const std::string& target, const std::string& host,
             const std::string& origin)
      : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.handshake(host, target);
  }

  // Each frame is parsed as JSON; a frame that is not JSON throws.
  Json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

  // binary picks the frame type, and the choice stays for later writes until it is set again.
  void write(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// The host's first frame names the page. Sending that name with the call lets channel 7 reach this
// socket, and each message arrives wrapped as {"channel":…,"message":…}, in the order it was sent.
TEST_F(HostTest, ChannelMessagesArriveOnThePageSocketInOrder) {
  PageSocket socket(host_->port(), "/channels?token=" + host_->token(), host_->address(), origin());
  Json hello = socket.read();
  ASSERT_TRUE(hello.contains("page"));
  std::string page = hello["page"];

  Reply r = request(http::verb::post, "/invoke/test_publish", call_headers(page),
                    R"({"onMessage":{"channel":7},"count":50})");
  ASSERT_EQ(r.status, 200u) << r.body;
  for (int i = 0; i < 50; ++i) {
    Json frame = socket.read();
    EXPECT_EQ(frame, Json({{"channel", 7}, {"message", {{"n", i}}}}));
  }
}

// The socket is never read, so the host's queue fills. Once a send is refused the page is dropped,
// and the second flood is refused at its first send.
TEST_F(HostTest, APageThatReadsNothingIsDroppedOnceTooFarBehind) {
  PageSocket socket(host_->port(), "/channels?token=" + host_->token(), host_->address(), origin());
  std::string page = socket.read()["page"];
  Reply r = request(http::verb::post, "/invoke/test_flood", call_headers(page),
                    R"({"onMessage":{"channel":1}})");
  ASSERT_EQ(r.status, 200u);
  int sent = std::stoi(r.body);
  EXPECT_GE(sent, 32);  // what the queue holds, at least half of it
  EXPECT_LT(sent, 1000);
  // Later messages on the same page are refused at once.
  Reply again = request(http::verb::post, "/invoke/test_flood", call_headers(page),
                        R"({"onMessage":{"channel":1}})");
  EXPECT_EQ(again.body, "0");
}

TEST_F(HostTest, AChannelNeedsThePageOfTheCall) {
  PageSocket socket(host_->port(), "/channels?token=" + host_->token(), host_->address(), origin());
  std::string page = socket.read()["page"];
  // The call fails to find the channel when there is no page header, the page is unknown, the id
  // is negative, the value is not an object, or the object has an extra key.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, R"({"channel":1})"},   {"no such page", R"({"channel":1})"},
      {page, R"({"channel":-1})"},          {page, R"("channel")"},
      {page, R"({"channel":1,"extra":2})"},
  };
  for (const auto& [with_page, channel] : cases) {
    Reply r = request(http::verb::post, "/invoke/test_publish", call_headers(with_page),
                      R"({"count":1,"onMessage":)" + channel + "}");
    EXPECT_EQ(r.status, 400u) << channel;
    EXPECT_EQ(r.body, "no channel") << channel;
  }
  // Through the registry an unresolvable channel is the argument's error.
  Reply r =
      request(http::verb::post, "/invoke/subscribe", call_headers(),
              R"({"onCanvas":{"channel":1},"onJob":{"channel":2},"onProject":{"channel":3}})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body.find("expected a channel"), std::string::npos) << r.body;
}

// Each case differs from a good handshake in one thing: the token, the Origin, or the Host.
TEST_F(HostTest, TheWebSocketIsRefusedWithoutTheTokenOrFromAForeignOrigin) {
  const std::string host = host_->address();
  const std::string good = "/channels?token=" + host_->token();
  struct Case {
    std::string what, target, host, origin;
  };
  const Case cases[] = {
      {"no token", "/channels", host, origin()},
      {"no Origin", good, host, ""},
      {"a foreign Origin", good, host, "http://evil.example"},
      {"a foreign Host", good, "evil.example", origin()},
  };
  for (const auto& c : cases) {
    try {
      PageSocket socket(host_->port(), c.target, c.host, c.origin);
      // Reached only if the handshake was accepted; the socket then closes at the end of the try.
      ADD_FAILURE() << c.what << " was admitted";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << c.what;
    }
  }
}

// Builds the report a page sends: {"window":{…}} with the frame, the position and the two flags.
std::string window_report(int width, int height, int x, int y, bool maximized = false,
                          bool fullscreen = false) {
  return Json({{"window",
                {{"width", width},
                 {"height", height},
                 {"x", x},
                 {"y", y},
                 {"maximized", maximized},
                 {"fullscreen", fullscreen}}}})
      .dump();
}

// A report matches only when it is not minimized, since the test reports never set that.
bool same_frame(const WindowObservation& o, std::int64_t w, std::int64_t h, std::int64_t x,
                std::int64_t y, bool maximized, bool fullscreen) {
  return o.width == w && o.height == h && o.x == x && o.y == y && o.maximized == maximized &&
         o.fullscreen == fullscreen && !o.minimized;
}

// Each text in not_reports is passed over: broken JSON, a value that is not an object, a missing
// or non-object "window", a missing "y", a fractional or quoted width, a numeric flag, an
// oversized width, the wrong key, and reports past kMaxPageReportBytes. The binary copy of a valid
// report is ignored as well. Only the last two texts are reported, and in order.
TEST_F(HostTest, ThePageReportsItsWindowAndWhatIsNotAReportIsPassedOver) {
  PageSocket socket(host_->port(), "/channels?token=" + host_->token(), host_->address(), origin());
  std::string page = socket.read()["page"];
  const std::string valid = window_report(1000, 700, -20, 30);
  const std::string padded = valid.substr(0, valid.size() - 1) + ",\"pad\":\"" +
                             std::string(kMaxPageReportBytes, 'x') + "\"}";
  const std::string not_reports[] = {
      "{",
      "[]",
      "null",
      R"({"window":null})",
      R"({"window":[1000,700,0,0,false,false]})",
      R"({"window":{"width":1000,"height":700,"x":0,"maximized":false,"fullscreen":false}})",
      R"({"window":{"width":1000.5,"height":700,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"window":{"width":"1000","height":700,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"window":{"width":1000,"height":700,"x":0,"y":0,"maximized":1,"fullscreen":false}})",
      R"({"window":{"width":18446744073709551615,"height":700,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      R"({"frame":{"width":1000,"height":700,"x":0,"y":0,"maximized":false,"fullscreen":false}})",
      padded,                             // a report, past the cap
      std::string(1 << 20, ' ') + valid,  // far past the cap, in many pieces
  };
  for (const auto& text : not_reports)
    socket.write(text);
  socket.write(valid, /*binary=*/true);
  // A report's numbers out of any screen's range are record_window's to refuse, not the host's.
  socket.write(window_report(-5, 700, 0, 0, true, true));
  socket.write(valid);
  ASSERT_TRUE(runtime::testing::eventually([&] { return reports().size() >= 2; }));
  auto got = reports();
  // Exactly two: nothing in the earlier texts became a report.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same_frame(got[0], -5, 700, 0, 0, true, true));
  EXPECT_TRUE(same_frame(got[1], 1000, 700, -20, 30, false, false));

  // The page's WebSocket still carries its channels.
  Reply r = request(http::verb::post, "/invoke/test_publish", call_headers(page),
                    R"({"onMessage":{"channel":3},"count":2})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(socket.read(), Json({{"channel", 3}, {"message", {{"n", 0}}}}));
  EXPECT_EQ(socket.read(), Json({{"channel", 3}, {"message", {{"n", 1}}}}));
}

// The port and token of a page address "http://127.0.0.1:<port>/?token=<token>".
std::pair<std::uint16_t, std::string> address_of(const std::string& url) {
  auto colon = url.rfind(':');
  auto slash = url.find('/', colon);
  auto token = url.find("token=");
  return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))),
          url.substr(token + 6)};
}

// The window's opener records the page address and the saved frame it is given instead of starting
// a browser, and every call the window receives is rejected.
class HostWindowStateTest : public ::testing::Test {
 protected:
  HostWindowStateTest() : runtime_(runtime::RuntimeOptions::small()) {}

  // Each show, and each later bring_forward, calls the opener, so opened_with_ gains one entry per
  // opening.
  std::unique_ptr<HostWindow> open_window() {
    auto window = std::make_unique<HostWindow>(
        runtime_, [](Call call) { call.responder->reject("none"); },
        [this](const std::string& url, const std::optional<WindowState>& saved) {
          url_ = url;
          opened_with_.push_back(saved);
          return tl::expected<void, Error>();
        },
        file_);
    EXPECT_TRUE(window->create(WindowConfig{.label = "main",
                                            .url = "index.html",
                                            .width = 1280,
                                            .height = 800,
                                            .min_width = 900,
                                            .min_height = 600}));
    EXPECT_TRUE(window->show());
    return window;
  }

  // Connects the way the opened page would, with the port, token and origin taken from the
  // recorded address.
  std::unique_ptr<PageSocket> page_socket() {
    auto [port, token] = address_of(url_);
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto socket =
        std::make_unique<PageSocket>(port, "/channels?token=" + token, host, "http://" + host);
    socket->read();  // the page's name
    return socket;
  }

  // Saves happen asynchronously, so the file is polled. A file that is missing or cannot be read
  // counts as not there yet.
  bool file_holds(const WindowStates& states) {
    return runtime::testing::eventually([&] {
      auto read = read_window_states(file_);
      return read && *read == states;
    });
  }

  runtime::Runtime runtime_;
  storage::testing::TempDir dir_;
  // The "config" folder does not exist at first. AFailedSaveIsAWarning puts a plain file in its
  // place so that the save cannot be made.
  std::filesystem::path file_ = dir_ / "config" / kWindowStateFileName;
  std::string url_;
  std::vector<std::optional<WindowState>> opened_with_;
};

TEST_F(HostWindowStateTest, TheSavedFrameOpensTheWindowAndReportsKeepTheFile) {
  // Only the "main" entry opens this window. The "about" entry must stay untouched through every
  // save.
  WindowStates saved{{"main", WindowState{1000, 700, 40, 50}}, {"about", WindowState{400, 300, 0, 0}}};
  ASSERT_TRUE(write_window_states(file_, saved));
  auto window = open_window();
  ASSERT_EQ(opened_with_.size(), 1u);
  EXPECT_EQ(opened_with_[0], saved["main"]);

  auto socket = page_socket();
  socket->write(window_report(1200, 750, 60, 70));
  saved["main"] = WindowState{1200, 750, 60, 70};
  EXPECT_TRUE(file_holds(saved));
  // Maximized, the window keeps its normal frame for when it is restored.
  socket->write(window_report(2560, 1400, 0, 0, true));
  saved["main"].maximized = true;
  EXPECT_TRUE(file_holds(saved));
  // A later window opens with what was recorded last.
  window->bring_forward();
  ASSERT_EQ(opened_with_.size(), 2u);
  EXPECT_EQ(opened_with_[1], saved["main"]);
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
}

// The file is cut off mid-object. It is passed over with one warning, and the window opens with no
// saved frame. The next save writes a whole file holding only "main".
TEST_F(HostWindowStateTest, ADamagedFileOpensTheDefaultWindowAndIsReplacedByTheNextSave) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"main":{"width":1000})";
  testing::CaptureWarnings warnings;
  auto window = open_window();
  ASSERT_EQ(opened_with_.size(), 1u);
  EXPECT_EQ(opened_with_[0], std::nullopt);
  auto events = warnings.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "the saved window state is not used");
  EXPECT_EQ(events[0].error, "window state file is damaged");

  auto socket = page_socket();
  socket->write(window_report(950, 650, 1, 2));
  EXPECT_TRUE(file_holds({{"main", (WindowState{950, 650, 1, 2})}}));
}

// The first window's port is written to the port file, and the block's end closes that window.
TEST_F(HostWindowStateTest, TwoLaunchesServeOnTheSamePort) {
  const std::filesystem::path port_file = file_.parent_path() / kHostPortFileName;
  std::uint16_t first = 0;
  {
    auto window = open_window();
    first = address_of(url_).first;
    EXPECT_EQ(read_host_port(port_file), first);
  }
  // The first launch has let go of its port once its listener is closed.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    asio::io_context io;
    tcp::acceptor probe(io);
    beast::error_code ec;
    probe.open(tcp::v4(), ec);
    probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), first), ec);
    return !ec;
  }));
  auto window = open_window();
  EXPECT_EQ(address_of(url_).first, first);
}

// taken holds a loopback port for the whole test, and the port file points at it. The window
// serves elsewhere, writes the new port back, and warns once.
TEST_F(HostWindowStateTest, ATakenPortFallsBackToAFreeOneWithAWarning) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  const std::filesystem::path port_file = file_.parent_path() / kHostPortFileName;
  ASSERT_TRUE(write_host_port(port_file, port));
  testing::CaptureWarnings warnings;
  auto window = open_window();
  std::uint16_t served = address_of(url_).first;
  EXPECT_NE(served, port);
  EXPECT_EQ(read_host_port(port_file), served);  // the next launch tries the new one
  auto events = warnings.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message.rfind("the interface's port is taken", 0), 0u) << events[0].message;
}

TEST(HostPort, OnlyAPortIsRead) {
  storage::testing::TempDir dir;
  const std::filesystem::path file = dir / kHostPortFileName;
  EXPECT_EQ(read_host_port(file), std::nullopt);  // none saved
  // Empty text, 0, 65536, trailing or leading characters, a sign, and a too-long number are all
  // refused; only a plain in-range number such as 49152 is read.
  for (const char* text : {"", "0", "65536", "80x", " 8080", "-1", "123456789"}) {
    std::ofstream(file) << text;
    EXPECT_EQ(read_host_port(file), std::nullopt) << text;
  }
  ASSERT_TRUE(write_host_port(file, 49152));
  EXPECT_EQ(read_host_port(file), 49152);
}

// The last report has i = 199, so the saved frame is 900 + 199 by 600 + 199 at (199, −199). The
// reports before it are overwritten.
TEST_F(HostWindowStateTest, ManyReportsEndWithTheLastFrameSaved) {
  auto window = open_window();
  EXPECT_EQ(opened_with_[0], std::nullopt);  // nothing saved yet
  auto socket = page_socket();
  for (int i = 0; i < 200; ++i)
    socket->write(window_report(900 + i, 600 + i, i, -i));
  EXPECT_TRUE(file_holds({{"main", (WindowState{1099, 799, 199, -199})}}));
}

TEST_F(HostWindowStateTest, AFailedSaveIsAWarning) {
  // A plain file where the config folder should be.
  std::ofstream(dir_ / "config") << "";
  testing::CaptureWarnings warnings;
  auto window = open_window();
  auto socket = page_socket();
  socket->write(window_report(1000, 700, 0, 0));
  EXPECT_TRUE(runtime::testing::eventually([&] {
    for (const auto& e : warnings.events()) {
      if (e.message == "the window state was not saved") return true;
    }
    return false;
  }));
}

// Sets an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  // The value the variable had before, if any, is kept so the destructor can restore it. name_
  // keeps the pointer, so the name must outlive the guard, as literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::filesystem::path> launch_folders(const std::filesystem::path& in) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(in)) {
    // rfind from position 0 is a prefix test on the entry name.
    if (entry.path().filename().string().rfind("tovana-launch-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(HostWindowLaunchPage, ClosingTheWindowRemovesItsLaunchPage) {
  storage::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "bin");
  // PATH is replaced by the bin folder alone, so this script that exits at once is the browser
  // found on it.
  auto browser = dir.path() / "bin" / "chromium";
  std::ofstream(browser) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", dir.path().string());

  runtime::Runtime rt(runtime::RuntimeOptions::small());
  // With no opener, showing the window makes the launch page under XDG_RUNTIME_DIR, which points
  // at the temporary folder.
  HostWindow window(
      rt, [](Call call) { call.responder->reject("none"); }, nullptr, std::nullopt);
  ASSERT_TRUE(window.create(WindowConfig{.label = "main", .url = "index.html"}));
  ASSERT_TRUE(window.show());
  // The browser has had no time to read it yet: the page is there, token and all.
  EXPECT_EQ(launch_folders(dir.path()).size(), 1u);
  window.close();
  EXPECT_TRUE(launch_folders(dir.path()).empty());
}

// A keep-alive connection of the page, as a browser keeps it open between calls.
class KeptConnection {
 public:
  // One socket carries several requests in turn. buffer_ is kept between reads, so bytes read past
  // one answer stay there for the next.
  explicit KeptConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // The status of the answer, or none when the host closed the connection instead.
  std::optional<unsigned> call(const std::map<std::string, std::string>& headers,
                               const std::string& command, const std::string& body) {
    return request(http::verb::post, "/invoke/" + command, headers, body);
  }

  // Write or read errors give no status instead of throwing, so a connection the host closed reads
  // as nothing.
  std::optional<unsigned> request(http::verb verb, const std::string& target,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& body = "") {
    http::request<http::string_body> req(verb, target, 11);
    for (const auto& [k, v] : headers)
      req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res, ec);
    if (ec) return std::nullopt;
    return res.result_int();
  }

  // Whether the host closes the connection within a few seconds, with nothing sent.
  bool closed_by_host() {
    // Waits up to 5000 ms for the socket to turn readable. A timeout means the connection is still
    // open. recv returning 0 (end of stream) or an error means the host closed it, and a byte of
    // data means it did not.
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char byte;
    return ::recv(socket_.native_handle(), &byte, 1, 0) <= 0;
  }

  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Both connections stay open after a first call. Stopping the host closes the idle one, and a call
// on the other gets no answer or a 503.
TEST_F(HostTest, StopEndsTheConnectionsThePageKeepsOpen) {
  const std::string timing = R"({"label":"first paint","detail":"12 ms"})";
  KeptConnection idle(host_->port());
  KeptConnection next(host_->port());
  ASSERT_EQ(idle.call(call_headers(), "report_timing", timing), 200u);
  ASSERT_EQ(next.call(call_headers(), "report_timing", timing), 200u);

  host_->stop();
  EXPECT_TRUE(idle.closed_by_host());
  // A call on a connection opened before the stop starts nothing.
  auto after = next.call(call_headers(), "report_timing", timing);
  EXPECT_TRUE(!after || *after == 503u) << *after;
}

// Up to kMaxConnectionsPerClient connections from this client are each served. One more is closed
// at once without being read, while the connections already open keep working.
TEST_F(HostTest, AClientHasAtMostItsShareOfConnections) {
  const std::map<std::string, std::string> headers = {{"Host", host_->address()}};
  std::vector<std::unique_ptr<KeptConnection>> kept;
  for (std::size_t i = 0; i < kMaxConnectionsPerClient; ++i) {
    kept.push_back(std::make_unique<KeptConnection>(host_->port()));
    ASSERT_EQ(kept.back()->request(http::verb::get, page_target(), headers), 200u) << i;
  }
  KeptConnection over(host_->port());
  EXPECT_TRUE(over.closed_by_host());
  EXPECT_EQ(kept.front()->request(http::verb::get, page_target(), headers), 200u);

  // A connection that ends gives its place back.
  kept.front()->close();
  // The freed place comes back once the host has seen the close, hence the polling.
  EXPECT_TRUE(runtime::testing::eventually([&] {
    KeptConnection again(host_->port());
    return again.request(http::verb::get, page_target(), headers) == 200u;
  }));
}

// Keeps every descriptor of the process taken, under a lowered limit, while it lives.
class DescriptorsExhausted {
 public:
  // The soft limit is lowered to at most 1024, then standard input is duplicated until dup fails,
  // so no descriptor is left free. The destructor closes them all and puts back the saved limit.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;)
      taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// The client's socket is opened first. Its connect still completes while the host cannot accept
// it, and the host warns each time accepting fails. Counting the warnings over 500 ms shows that
// it waits between tries.
TEST_F(HostTest, OutOfDescriptorsTheHostWaitsBeforeItTriesAgain) {
  testing::CaptureWarnings warnings;
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // before the descriptors run out; connecting needs none
  // While no descriptor is free, the undefined-behaviour sanitizer's type checks cannot probe
  // memory (they do so through a pipe) and report objects they meet first then as of the wrong
  // type; those reports are false, and do not fail the test.
  std::size_t failures = 0;
  {
    DescriptorsExhausted exhausted;
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host_->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& e : warnings.events())
      failures += e.message == "the interface host cannot accept a connection";
  }
  // Retrying at once fails thousands of times in that half second.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 10u);

  // Once descriptors are free again the waiting connection is served.
  http::request<http::string_body> req(http::verb::get, page_target(), 11);
  req.set(http::field::host, host_->address());
  http::write(client, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(client, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
}

// The descriptors of this process whose local end is the host's port: its acceptor and the
// connections it accepted.
std::vector<int> host_descriptors(std::uint16_t port) {
  // A directory entry that is not a socket makes getsockname fail and is skipped. The client's own
  // socket has a different local port, so it is not counted.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) found.push_back(fd);
  }
  return found;
}

// Both host sockets carry FD_CLOEXEC, so a program started with exec does not get them.
TEST_F(HostTest, ItsSocketsAreNotInheritedByTheProgramsItStarts) {
  // A keep-alive connection that stays open while the descriptors are looked at.
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host_->port()));
  http::request<http::string_body> req(http::verb::get, page_target(), 11);
  req.set(http::field::host, host_->address());
  http::write(client, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(client, buffer, res);
  ASSERT_EQ(res.result_int(), 200u);

  auto descriptors = host_descriptors(host_->port());
  ASSERT_EQ(descriptors.size(), 2u);  // the acceptor and the accepted connection
  for (int fd : descriptors) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
}

// Once the listener has closed, connecting to its port is refused and throws; polling allows time
// for the close.
TEST_F(HostTest, AfterStopNothingIsServed) {
  std::uint16_t port = host_->port();
  host_->stop();
  EXPECT_TRUE(runtime::testing::eventually([&] {
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      return false;
    } catch (const boost::system::system_error&) {
      return true;
    }
  }));
}

}  // namespace
}  // namespace tovana::app
