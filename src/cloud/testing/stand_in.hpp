#pragma once
// A stand-in for the online service, for tests of this and later modules.
//
// It listens on 127.0.0.1 only, on a free port, and speaks plain HTTP/1.1 with keep-alive. Each
// endpoint (method and path, without the query) answers from a script: a list of replies given in
// order whose last one repeats, or a function of the request. Unscripted endpoints answer 404
// {"error":"not_scripted"}. Every request is logged with its headers, its raw body and, for
// multipart forms, its parts in order.
//
// Ticket uploads point back at the stand-in: ticket_url("segment") is an address on it, which a
// test scripts like any other endpoint ("POST", "/tickets/segment").
//
//   testing::StandIn service;
//   service.answer("GET", "/api/v1/status",
//   {testing::Reply::json(R"({"imaging":"ok","since":"x"})")});
//   ... point the client at service.url() ...
//   EXPECT_EQ(service.requests("GET", "/api/v1/status").size(), 1u);

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::cloud::testing {

// One part of a multipart form as it arrived.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<Part> parts;  // for multipart/form-data bodies

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const;
  // The names of the parts in order.
  std::vector<std::string> part_names() const;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  // Wall-clock wait before the answer is written.
  std::chrono::milliseconds delay{0};
  // Sent with chunked transfer encoding, so the answer carries no Content-Length.
  bool chunked = false;

  static Reply json(std::string body, unsigned status = 200);
  static Reply json(const char* body, unsigned status = 200);
  static Reply json(const nlohmann::json& body, unsigned status = 200);
  static Reply bytes(std::string body, std::string content_type, unsigned status = 200);
  static Reply status_only(unsigned status);
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:{port}", without a trailing slash.
  const std::string& url() const;
  std::uint16_t port() const;
  // An upload address on the stand-in: url() + "/tickets/" + name.
  std::string ticket_url(std::string_view name) const;
  // A first-step answer: `fields` plus a fresh "ticket" and "url" = ticket_url(name).
  Reply ticket_reply(std::string_view name, nlohmann::json fields = nlohmann::json::object());

  void answer(std::string method, std::string path, std::vector<Reply> replies);
  void answer(std::string method, std::string path, std::function<Reply(const Request&)> handler);

  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Closes the listening socket and every open connection, so that connecting fails with
  // "connection refused" until accept_connections() opens the same port again.
  void refuse_connections();
  void accept_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovana::cloud::testing
