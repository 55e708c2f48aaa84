#pragma once
// The error of a pipeline run: a chain of messages, outermost first, and the stage it happened in.
//
//   pipeline detection failed: tovana failed                       (message)
//   pipeline detection failed: tovana failed: text detection failed: service is busy  (full)
//
// A link of the chain may be an error of the online service. The run loop handles those apart
// (a content refusal, a price to agree, no credits left, a passing fault), so the classifiers
// look for them at any depth; stage work therefore wraps errors in context and never flattens a
// service error into text.

#include "cloud/error.hpp"
#include "pipeline/run/stage.hpp"

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::pipeline {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

class ErrorChain {
 public:
  struct Link {
    std::string message;
    // Set when this link is an error of the online service.
    std::optional<cloud::ApiError> api;
  };

  explicit ErrorChain(std::string message);
  // The service error as the innermost link, followed by its transport cause when it has one.
  ErrorChain(cloud::ApiError error);  // NOLINT: implicit, so that TRY passes it on
  // Any other module's error, by its display text.
  template <HasMessage E>
  requires(!std::same_as<E, cloud::ApiError> && !std::same_as<E, ErrorChain>)
      ErrorChain(const E& e)  // NOLINT: implicit, so that TRY passes it on
      : ErrorChain(std::string(e.message())) {}

  // This error as the cause of a new outermost message.
  ErrorChain context(std::string message) &&;
  // This error as the cause of a service error, which becomes the outermost link.
  ErrorChain context(cloud::ApiError outer) &&;
  // For map_error: wraps any error under the message.
  static auto wrap(std::string message) {
    return [message = std::move(message)](auto&& e) {
      return ErrorChain(std::forward<decltype(e)>(e)).context(message);
    };
  }

  const std::vector<Link>& links() const { return links_; }
  // The outermost message.
  const std::string& message() const { return links_.front().message; }
  // Every message, joined by ": ".
  std::string full() const;

 private:
  std::vector<Link> links_;
};

class PipelineError {
 public:
  PipelineError(ErrorChain error, std::optional<Stage> stage = std::nullopt)
      : error_(std::move(error)), stage_(stage) {}
  // A failure of the set-up or of the run's final check: no stage.
  static PipelineError plain(std::string message) { return PipelineError(ErrorChain(message)); }

  const ErrorChain& error() const { return error_; }
  const std::optional<Stage>& stage() const { return stage_; }

  // "pipeline {stage} failed: {outermost}" or "pipeline failed: {outermost}"; the interface
  // reads the stage back from this text.
  std::string message() const;
  // The same with the whole chain.
  std::string full_message() const;

  // The first content refusal in the chain: its category and whether the credit was refunded.
  std::optional<std::pair<std::string, bool>> refusal() const;
  // The first price refusal: the price in credits and whether the page is over the allowance.
  std::optional<std::pair<double, bool>> price() const;
  // Out of credits, or only bought credits would do.
  bool credits() const;
  // A failure that may pass: rate limits, provider, busy, tickets, gateways, transport, and
  // statuses from 500 up.
  bool passing() const;

 private:
  ErrorChain error_;
  std::optional<Stage> stage_;
};

}  // namespace tovana::pipeline

// "{}" is the plain display, "{:#}" the one with the whole chain.
template <>
struct fmt::formatter<tovana::pipeline::PipelineError> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Context>
  auto format(const tovana::pipeline::PipelineError& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full_message() : e.message());
  }
};
