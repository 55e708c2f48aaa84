/*
 * Turns non-2xx service answers into ApiError cases and gives each case its display text and retry
 * rule, alongside the UTF-8 helpers the client applies to answer bodies. from_body parses the body
 * leniently, reads its "error" code and chooses a case first by status, then by code. Extra fields
 * come through member readers that fall back on missing or mistyped values. message() and
 * is_transient() both dispatch on the held alternative. utf8_sequence is the single decoder behind
 * valid_utf8 and utf8_lossy, while truncate_chars counts characters by skipping continuation
 * bytes.
 */
#include "cloud/error.hpp"

#include "cloud/lenient_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace tovana::cloud {

namespace {

// Members the error table reads: a missing member and one of another type both take the default.
std::string string_member(const nlohmann::json& doc, const char* key, std::string fallback) {
  // A document that is not an object has no members to read, so every reader falls back on it.
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool bool_member(const nlohmann::json& doc, const char* key, bool fallback) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

double credits_member(const nlohmann::json& doc) {
  if (doc.is_object()) {
    auto it = doc.find("credits");
    // Any JSON number counts, integer or float, read as a double. Anything else gives the fixed
    // fallback below.
    if (it != doc.end() && it->is_number()) return it->get<double>();
  }
  return 0.1;
}

ApiError http(std::uint16_t status, std::string_view body) {
  // Cuts by characters, not bytes: a 300-character Cyrillic body takes 600 bytes and is kept
  // whole.
  return ApiError::Http{status, std::string(truncate_chars(body, kHttpBodyChars))};
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s) {
  // b(0) needs a non-empty `s`, which both callers ensure by looping only while bytes remain.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF fall through to the final branch, so they never start a
  // sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // These narrowed second-byte ranges reject overlong forms and surrogates. E0 80 80 and ED A0
    // 80 fail, while E0 A0 80 passes. After F0 the next byte must be 90 to BF, and after F4 it
    // must be 80 to 8F, which keeps code points at or below U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length check comes before any read past b(0), so a sequence cut off at the end is refused
  // without reading beyond `s`.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

ApiError ApiError::from_body(std::uint16_t status, std::string_view body) {
  const nlohmann::json doc = lenient_json(body);
  const std::string code = string_member(doc, "error", "");

  // The ticket check runs before the switch, so a 401 with "ticket_used" becomes Ticket, not
  // Unauthorized.
  if ((status == 401 || status == 409) &&
      (code == "ticket_used" || code == "invalid_ticket" || code == "ticket_expired")) {
    return Ticket{};
  }
  switch (status) {
    case 401:
      return Unauthorized{};
    case 409:
      // A price change on 409 always sets `over`, whatever the body says.
      if (code == "price_changed") return Price{credits_member(doc), true};
      return http(status, body);
    case 402:
      if (code == "price") return Price{credits_member(doc), bool_member(doc, "over", false)};
      if (code == "paid_credits_required") return PaidCreditsRequired{};
      // Any other 402, with no code or an unknown one, counts as lacking credits.
      return InsufficientCredits{};
    case 404:
    case 410:
      if (code == "page_expired" || code == "page_not_found") return PageExpired{};
      return http(status, body);
    case 429:
      return RateLimited{};
    case 451:
      // Missing members give category "unknown" and refunded true.
      return ContentBlocked{string_member(doc, "category", "unknown"),
                            bool_member(doc, "refunded", true)};
    case 502:
    case 503:
    case 504:
      // Each code pairs with one status: "busy" on a 502 or "provider_error" on a 503 falls
      // through. A 502 whose body is an HTML gateway page has no "error" string, so it becomes
      // Unreachable{502}. A 504 carrying any code becomes Http.
      if (status == 502 && code == "provider_error") return Provider{};
      if (status == 503 && code == "busy") return Busy{string_member(doc, "service", "imaging")};
      if (code.empty()) return Unreachable{status};
      return http(status, body);
    default:
      return http(status, body);
  }
}

ApiError ApiError::network(std::string message, std::optional<std::string> cause) {
  return Network{std::move(message), std::move(cause)};
}

std::string ApiError::message() const {
  struct Visitor {
    std::string operator()(const Unauthorized&) const { return "not signed in"; }
    std::string operator()(const InsufficientCredits&) const { return "not enough credits"; }
    std::string operator()(const PaidCreditsRequired&) const {
      return "free pages cover the base model only: other models and retouches need bought "
             "credits";
    }
    std::string operator()(const Price& e) const {
      // A whole price prints without a fraction: Price{2} reads "this needs 2 credits".
      std::string text = fmt::format("this needs {} credits", format_credits(e.credits));
      if (e.over) text += ": the page is over the allowance, handle it by hand";
      return text;
    }
    std::string operator()(const ContentBlocked& e) const {
      std::string text = fmt::format("page blocked by the content check ({})", e.category);
      if (!e.refunded) text += "; it was read, so its credit is used";
      return text;
    }
    std::string operator()(const PageExpired&) const { return "page expired"; }
    std::string operator()(const RateLimited&) const { return "too many requests"; }
    std::string operator()(const Provider&) const {
      return "the translation service is temporarily unavailable";
    }
    std::string operator()(const Busy& e) const {
      // Only the exact word "imaging" names the translation service. Any other value, empty
      // included, shows as the Tovana service.
      return fmt::format("the {} is busy",
                         e.service == "imaging" ? "translation service" : "Tovana service");
    }
    std::string operator()(const Ticket&) const { return "the upload was not accepted"; }
    std::string operator()(const Unreachable& e) const {
      return fmt::format("could not reach Tovana (HTTP {} from the network or a proxy)", e.status);
    }
    std::string operator()(const Http& e) const {
      return fmt::format("Tovana returned {}: {}", e.status, e.body);
    }
    std::string operator()(const Network& e) const { return e.message; }
  };
  return std::visit(Visitor{}, kind_);
}

std::optional<std::string> ApiError::source() const {
  if (auto* n = get_if<Network>()) return n->cause;
  return std::nullopt;
}

bool ApiError::is_transient() const {
  // Http is transient from 500 up, so a 4xx Http is final. Unreachable is transient whatever its
  // gateway status.
  if (auto* h = get_if<Http>()) return h->status >= 500;
  return is<RateLimited>() || is<Provider>() || is<Busy>() || is<Ticket>() || is<Unreachable>() ||
         is<Network>();
}

std::string format_credits(double credits) {
  // Infinity and NaN are handed to fmt rather than formatted in fixed notation.
  if (!std::isfinite(credits)) return fmt::format("{}", credits);
  // Fixed notation without a precision is the shortest text that reads back to the same value.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, credits, std::chars_format::fixed);
  // to_chars reports an error only when the buffer is too small, and fmt then formats the value
  // instead.
  if (ec != std::errc()) return fmt::format("{}", credits);
  return std::string(buffer, end);
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // "héllo" with max_chars 2 reads 'h' as one byte and 'é' as C3 A9, stops at i = 3 and returns
  // "hé". A max_chars of 0 returns an empty view.
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    ++i;
    // Continuation bytes belong to the character just started.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
  }
  return text.substr(0, i);
}

// Empty input is well-formed.
bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    // Each byte that cannot start a well-formed sequence becomes one U+FFFD, and scanning resumes
    // at the next byte. A truncated E2 82 at the end therefore yields two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace tovana::cloud
