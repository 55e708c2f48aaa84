#include "cloud/http.hpp"

#include "cloud/testing/stand_in.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovana::cloud::http {
namespace {

using testing::Reply;
using testing::StandIn;

// A transport for a service on this computer, as the stand-in is.
std::shared_ptr<Transport> transport(bool loopback = true) {
  // The user agent given here is compared word for word in RequestsAsSent, so the two must change
  // together.
  Settings settings{"Tovana/1.0.21 (macOS)", std::chrono::seconds(20), std::chrono::seconds(180)};
  // Must stay true for StandIn URLs, which are plain http on this computer; with false,
  // check_address refuses them, as AddressTest shows.
  settings.loopback = loopback;
  // Dereferences the result of create directly, so the settings above must be ones that create
  // accepts.
  return *Transport::create(std::move(settings));
}

TEST(AddressTest, OnlyHttpsOrLoopback) {
  for (const char* ok :
       {"https://api.example.org/x", "http://127.0.0.1:8080/a", "http://127.1.2.3/",
        "http://localhost:1/", "http://[::1]:9/", "HTTPS://EXAMPLE.ORG"}) {
    EXPECT_TRUE(check_address(ok, /*loopback=*/true)) << ok;
  }
  for (const char* bad :
       {"http://example.org/x", "http://127.0.0.1.example.org/", "http://10.0.0.1/",
        "ftp://127.0.0.1/", "/api/v1/me", "", "file:///etc/passwd"}) {
    EXPECT_FALSE(check_address(bad, /*loopback=*/true)) << bad;
  }
  // Plain http to this computer only for a service that is itself here.
  for (const char* local : {"http://127.0.0.1:8080/a", "http://localhost:1/", "http://[::1]:9/"}) {
    // With loopback off, plain http to a local host fails. The test searches the error for a fixed
    // phrase, so rewording that message breaks it.
    auto refused = check_address(local, /*loopback=*/false);
    ASSERT_FALSE(refused) << local;
    EXPECT_NE(refused.error().find("the service is not on this computer"), std::string::npos);
  }
  // https to a local address passes even with loopback off, so the flag governs only plain http.
  EXPECT_TRUE(check_address("https://127.0.0.1/", /*loopback=*/false));
}

// Unreserved characters pass through. '/', space, '?' and '#' are escaped, so a name cannot add
// path segments, a query or a fragment. A segment of exactly "." or ".." is fully escaped, but
// "..x" is an ordinary name and stays as it is. Non-ASCII text is written as its UTF-8 bytes,
// three of them for this character.
TEST(AddressTest, SegmentsArePercentEncoded) {
  EXPECT_EQ(encode_segment("Noto-Sans_1.ttf"), "Noto-Sans_1.ttf");
  EXPECT_EQ(encode_segment("a/b c?d#e"), "a%2Fb%20c%3Fd%23e");
  EXPECT_EQ(encode_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_segment("."), "%2E");
  EXPECT_EQ(encode_segment("..x"), "..x");
  EXPECT_EQ(encode_segment("漫"), "%E6%BC%AB");
}

// Checks what reaches the wire for two requests. The bearer becomes an Authorization header, a
// json_body sets the JSON content type, and every request carries the settings' user agent. A
// request without a bearer sends no Authorization at all.
TEST(TransportTest, RequestsAsSent) {
  StandIn service;
  service.answer("POST", "/json", {Reply::json(R"({"ok":true})", 201)});
  service.answer("POST", "/form", {Reply::bytes("png", "image/png")});
  auto t = transport();

  Request json;
  json.method = "POST";
  json.url = service.url() + "/json";
  json.bearer = SecretString("user-token");
  json.json_body = R"({"a":1})";
  auto r = t->perform(json);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->content_type, "application/json");

  Request form;
  form.method = "POST";
  form.url = service.url() + "/form";
  Form f;
  // Byte parts keep their filename and content type. Parts arrive in the order they were added, so
  // the log reads page, request, crops.
  f.part("page", Part{"", {1, 2, 3}, "page.png", "image/png"});
  f.text("request", R"({"x":1})");
  f.part("crops", Part{"", {4}, "crop1.png", "image/png"});
  form.form = f;
  auto fr = t->perform(form);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->content_type, "image/png");

  auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("User-Agent"), "Tovana/1.0.21 (macOS)");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  ASSERT_EQ(log[1].part_names(), (std::vector<std::string>{"page", "request", "crops"}));
  EXPECT_EQ(log[1].parts[0].filename, "page.png");
  EXPECT_EQ(log[1].parts[0].content_type, "image/png");
  EXPECT_EQ(log[1].parts[0].data, std::string("\x01\x02\x03", 3));
  // A part added with text() is sent without a filename or content type.
  EXPECT_EQ(log[1].parts[1].filename, std::nullopt);
  EXPECT_EQ(log[1].parts[1].content_type, std::nullopt);
  EXPECT_EQ(log[1].parts[1].data, R"({"x":1})");
  EXPECT_EQ(log[1].parts[2].filename, "crop1.png");
}

// After a 307 the client sends the same method and body again; after a 303 it asks with GET. In
// both cases the bearer is dropped after the first hop, even though the redirects stay on the same
// host. The relative Location "/elsewhere" is resolved against the current URL.
TEST(TransportTest, RedirectsNeverCarryTheToken) {
  StandIn service;
  Reply moved = Reply::status_only(307);
  moved.headers = {{"Location", "/elsewhere"}};
  Reply see_other = Reply::status_only(303);
  see_other.headers = {{"Location", service.url() + "/result"}};
  service.answer("POST", "/upload", {moved});
  service.answer("POST", "/elsewhere", {see_other});
  service.answer("GET", "/result", {Reply::json(R"({"done":true})")});
  Reply outward = Reply::status_only(302);
  outward.headers = {{"Location", "http://example.org/steal"}};
  service.answer("GET", "/out", {outward});

  Request request;
  request.method = "POST";
  request.url = service.url() + "/upload";
  request.bearer = SecretString("ticket-1");
  request.json_body = "{}";
  auto r = transport()->perform(request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"done":true})");

  auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer ticket-1");
  EXPECT_EQ(log[1].method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[2].method, "GET");  // 303 asks for the result with GET
  EXPECT_EQ(log[2].header("Authorization"), std::nullopt);

  // A redirect to plain http elsewhere is refused, not followed.
  Request out;
  out.url = service.url() + "/out";
  auto refused = transport()->perform(out);
  ASSERT_FALSE(refused);
  // The redirect target is checked like any address; the refusal surfaces as ApiError::Network,
  // not as an HTTP status.
  EXPECT_TRUE(refused.error().is<ApiError::Network>());
}

// A streamed body reaches the receiver, past a redirect, with the final answer's length; an
// answer that is not a success is kept in the body as usual; the receiver can stop the transfer;
// the body limit still holds.
TEST(TransportTest, StreamedBodies) {
  StandIn service;
  const std::string payload(100'000, 'p');
  // The redirect carries its own body, "moved". It must not reach the stream: seen.body has to
  // equal the payload exactly, and started fires once, for the final answer.
  service.answer("GET", "/moved", {[&](const testing::Request&) {
                   Reply r = Reply::status_only(302);
                   r.headers.push_back({"Location", service.url() + "/file"});
                   r.body = "moved";
                   return r;
                 }});
  service.answer("GET", "/file", {Reply::bytes(payload, "application/gzip")});
  service.answer("GET", "/missing", {Reply::json(R"({"error":"gone"})", 404)});
  auto t = transport();

  struct Seen {
    int started = 0;
    std::optional<std::uint64_t> length;
    std::string body;
  };
  // Builds a BodyStream whose started callback counts its calls and records the announced length.
  // Its piece callback appends the bytes and returns false once the body reaches stop_after, which
  // tells the transport to stop. The default, SIZE_MAX, never stops.
  auto streamed = [](Seen& seen, std::size_t stop_after = SIZE_MAX) {
    BodyStream stream;
    stream.started = [&seen](std::optional<std::uint64_t> length) {
      ++seen.started;
      seen.length = length;
    };
    stream.piece = [&seen, stop_after](std::span<const std::uint8_t> piece) {
      seen.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return seen.body.size() < stop_after;
    };
    return stream;
  };

  Seen seen;
  Request moved("GET", service.url() + "/moved");
  moved.stream = streamed(seen);
  auto r = t->perform(moved);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // When a stream is set, a successful body goes to the receiver and the Response body stays
  // empty.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(seen.started, 1);
  EXPECT_EQ(seen.length, payload.size());
  EXPECT_EQ(seen.body, payload);

  Seen unseen;
  Request missing("GET", service.url() + "/missing");
  missing.stream = streamed(unseen);
  auto m = t->perform(missing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->body, R"({"error":"gone"})");
  // A 404 is not streamed: started is never called, and the JSON error comes back in the Response
  // body as usual.
  EXPECT_EQ(unseen.started, 0);

  Seen stopped;
  Request stop("GET", service.url() + "/file");
  // With stop_after 1, the receiver returns false after the first piece, whatever its size, and
  // perform fails with the fixed message checked below.
  stop.stream = streamed(stopped, 1);
  auto s = t->perform(stop);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the download was stopped by its receiver");

  Seen capped;
  Request limited("GET", service.url() + "/file");
  // Against 100,000 bytes, a 1000-byte limit fails the transfer, and the receiver never gets more
  // than 1000 bytes.
  limited.body_limit = 1000;
  limited.stream = streamed(capped);
  auto l = t->perform(limited);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("larger than the limit of 1000 bytes"), std::string::npos);
  EXPECT_LE(capped.body.size(), 1000u);
}

// Cancellation, a timeout and a refused connection each become errors; the refused case is also
// checked to be ApiError::Network. The same transport then succeeds once the service accepts
// connections again.
TEST(TransportTest, TransportFailuresAreNetworkErrors) {
  StandIn service;
  service.answer("GET", "/slow", [](const testing::Request&) {
    Reply r = Reply::json("{}");
    // Three seconds is longer than both the 100 ms cancel and the 200 ms timeout below, so those
    // fire before any reply.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto t = transport();
  Request request;
  request.url = service.url() + "/slow";

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  // The flag is passed by pointer; the other thread sets it after 100 ms, well inside the reply's
  // delay.
  auto cancelled = t->perform(request, &cancel);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().message().find("cancelled"), std::string::npos);

  // A per-request timeout; 200 ms against the 3 s delay makes perform time out.
  request.timeout = std::chrono::milliseconds(200);
  auto timed_out = t->perform(request);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message().find("timed out"), std::string::npos);

  service.refuse_connections();
  // Clears the 200 ms timeout so that this failure comes from the refused connection alone.
  request.timeout.reset();
  auto refused = t->perform(request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<ApiError::Network>());
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos)
      << refused.error().message();

  service.accept_connections();
  // Replaces the delayed reply so that the last request answers at once.
  service.answer("GET", "/slow", {Reply::json("{}")});
  EXPECT_TRUE(t->perform(request));
}

}  // namespace
}  // namespace tovana::cloud::http
