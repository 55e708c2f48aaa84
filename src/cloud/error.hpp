#pragma once
// Errors of the online service client.
//
// ApiError is the error of every call of the service. Its cases are closed: the request frame
// retries the transient ones, the pipeline sorts the rest into credit problems, prices to agree,
// content refusals and passing troubles, and the interface recognises several of them by phrases
// in their display text. The texts returned by ApiError::message() are therefore part of the
// interface between the native side and the web interface; keep them word for word.
//
// Error is the plain error of the module's other operations (the token store, the data folder,
// building the client): a display text and nothing else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovana::cloud {

struct Error {
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

// How much of an answer's text an Http error keeps, in characters.
inline constexpr std::size_t kHttpBodyChars = 300;

class ApiError {
 public:
  // No sign-in token, or the service refused the token.
  struct Unauthorized {};
  // The account lacks credits.
  struct InsufficientCredits {};
  // Free credits pay for the base model only; this request needs bought ones.
  struct PaidCreditsRequired {};
  // The page costs `credits` and the price must be agreed first; `over` marks a page over the
  // allowance that is left to the user.
  struct Price {
    double credits = 0;
    bool over = false;
  };
  // The content check refused the page; `refunded` false means its credit was used.
  struct ContentBlocked {
    std::string category;
    bool refunded = true;
  };
  // The service no longer knows the page id.
  struct PageExpired {};
  struct RateLimited {};
  // The service's translation provider failed.
  struct Provider {};
  // A part of the service is busy; `service` names which ("imaging" is the translation side).
  struct Busy {
    std::string service;
  };
  // An upload ticket was refused (used, invalid or expired).
  struct Ticket {};
  // A gateway status without a service body: the service itself was not reached.
  struct Unreachable {
    std::uint16_t status = 0;
  };
  // Any other failure. `body` is the first 300 characters of what the service sent.
  struct Http {
    std::uint16_t status = 0;
    std::string body;
  };
  // The request could not be sent or its answer not read. `message` is the transport's own text
  // and names the kind of failure ("connection refused", "timed out", "dns error", ...), which
  // the interface looks for; `cause` is the lower-level detail, when there is one.
  struct Network {
    std::string message;
    std::optional<std::string> cause;
  };

  using Kind =
      std::variant<Unauthorized, InsufficientCredits, PaidCreditsRequired, Price, ContentBlocked,
                   PageExpired, RateLimited, Provider, Busy, Ticket, Unreachable, Http, Network>;

  template <class T>
  requires std::is_constructible_v<Kind, T&&> ApiError(T&& kind)
      : kind_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  // The error for an answer whose status is not 2xx. Never fails: a body that is not JSON and
  // missing or mistyped members fall back to defaults.
  static ApiError from_body(std::uint16_t status, std::string_view body);

  // A transport failure, with the transport's text.
  static ApiError network(std::string message, std::optional<std::string> cause = std::nullopt);

  // The display text.
  std::string message() const;

  // The lower-level cause: only a Network error has one.
  std::optional<std::string> source() const;

  // Whether a retry may help: rate limits, provider, busy, ticket, gateway and transport
  // failures, and Http from status 500 up.
  bool is_transient() const;

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }

 private:
  Kind kind_;
};

// The shortest decimal text that reads back to the same number, never with an exponent and
// without a fractional part when the number is whole: 2 gives "2", 1.5 gives "1.5".
std::string format_credits(double credits);

// At most `max_chars` code points of UTF-8 text, never cut inside a character.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, as answers are read as text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovana::cloud
