#pragma once
// The HTTPS transport under the client: a pool of libcurl handles shared by every copy of the
// client, so connections are reused. Certificate checks are always on. Requests go only to https
// addresses, or over plain http to this computer (127.0.0.0/8, ::1, localhost), so that a token
// never crosses a network in the clear.
//
// Redirects are followed by hand, at most ten, each hop checked like the first address and sent
// without the Authorization header: credentials are never forwarded to where a redirect points.
//
// perform() blocks; the client runs it on the blocking pool. A request can be abandoned through
// its cancel flag, which stops the transfer within a second.

#include "base/try.hpp"
#include "cloud/error.hpp"
#include "cloud/secret.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::cloud::http {

// The limit of an answer's body unless a request names another: every JSON answer of the service
// is far smaller.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
// The limit of an image the service sends: the largest surface the application decodes (2^28
// pixels of 4 bytes) with room for the file's own structure.
inline constexpr std::size_t kMaxImageBytes = (std::size_t{4} << 28) + (std::size_t{16} << 20);

// One part of a multipart form.
struct Part {
  Part() = default;
  Part(std::string name, std::vector<std::uint8_t> data, std::optional<std::string> filename,
       std::optional<std::string> content_type);

  std::string name;
  std::vector<std::uint8_t> data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Form {
  Form() = default;

  std::vector<Part> parts;

  Form& part(std::string name, Part part);
  // A plain text part: no file name, no content type.
  Form& text(std::string name, std::string_view text);
};

// Takes the body of a successful (2xx) answer piece by piece instead of Response::body, for
// downloads too large to hold. `started` runs once, before the first piece, with the answer's
// Content-Length (none when it sent none); `piece` runs for each piece and returns false to stop
// the transfer, which then fails as ApiError::Network. The body limit still applies.
struct BodyStream {
  BodyStream() = default;

  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<bool(std::span<const std::uint8_t> piece)> piece;
};

// Not an aggregate, like every value handed to a coroutine: GCC 12 destroys an aggregate built
// inside a co_await expression twice.
struct Request {
  Request() = default;
  Request(std::string method, std::string url);

  std::string method = "GET";
  std::string url;
  // Sent as "Authorization: Bearer {token}" on the first hop only. A value holding a control
  // character (which would end the header line) is refused before anything is sent.
  std::optional<SecretString> bearer;
  std::optional<std::string> json_body;  // with Content-Type: application/json
  std::optional<Form> form;
  // Replaces the transport's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The largest body read; a longer answer fails as ApiError::Network naming the limit.
  std::size_t body_limit = kMaxAnswerBytes;
  // The limit instead of body_limit for an answer whose Content-Type is an image type.
  std::optional<std::size_t> image_body_limit;
  std::optional<BodyStream> stream;
  // Called on the transport's thread with the length of each piece of a success answer's body as
  // it arrives, before the limit is applied: the piece that would take the body past the limit
  // stops the transfer and is not kept. The bodies of other answers are not reported.
  std::function<void(std::size_t)> on_body;
};

struct Response {
  std::uint16_t status = 0;
  // The Content-Type header as received; none when there is none.
  std::optional<std::string> content_type;
  std::string body;
};

struct Settings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds request_timeout{180'000};
  // Whether plain http to this computer is allowed, for any hop: only for a service that is
  // itself on this computer.
  bool loopback = false;
};

class Transport {
 public:
  static tl::expected<std::shared_ptr<Transport>, Error> create(Settings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Failures to connect, time-outs, TLS failures, refused addresses and answers that cannot be
  // read are ApiError::Network; every answer that arrives, whatever its status, is a Response.
  tl::expected<Response, ApiError> perform(const Request& request,
                                           const std::atomic<bool>* cancel = nullptr) const;

  const Settings& settings() const { return settings_; }

 private:
  explicit Transport(Settings settings);
  struct Pool;
  Settings settings_;
  std::unique_ptr<Pool> pool_;
};

// Whether requests may go to this address: https, or, when `loopback` allows it, http to a
// loopback host. The error names why not.
tl::expected<void, std::string> check_address(std::string_view url, bool loopback);

// Whether the text holds a control character (below 0x20, or 0x7F).
bool has_control(std::string_view text);

// Whether the address names this computer (127.0.0.0/8, ::1, localhost). Such requests never go
// through a proxy, which could not reach them.
bool is_loopback(std::string_view url);

// Percent-encodes a path segment taken from service data: everything but the unreserved
// characters, and "." or ".." as a whole, so that it cannot leave its place in the path.
std::string encode_segment(std::string_view segment);

}  // namespace tovana::cloud::http
