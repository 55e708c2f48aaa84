/*
 * Builds and reads the error chain of a run. A chain starts with one link, or with two when a
 * service error carries a transport cause. context puts a new outermost link in front.
 * PipelineError frames either the outermost message or the joined messages with the stage name. It
 * classifies the chain by scanning every service link for a refusal, a price, missing credits or a
 * fault that may pass.
 */
#include "pipeline/run/error.hpp"

#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"

#include <fmt/format.h>

namespace tovana::pipeline {

ErrorChain::ErrorChain(std::string message) {
  links_.push_back({std::move(message), {}});
}

ErrorChain::ErrorChain(cloud::ApiError error) {
  std::optional<std::string> cause = error.source();
  std::string text = error.message();
  links_.push_back({std::move(text), std::move(error)});
  // The cause goes after the service error, so it reads as the deeper link in full().
  if (cause) links_.push_back({std::move(*cause), {}});
}

ErrorChain ErrorChain::context(std::string message) && {
  // Inserting at the front makes this the link that message() returns.
  links_.insert(links_.begin(), Link{std::move(message), {}});
  return std::move(*this);
}

ErrorChain ErrorChain::context(cloud::ApiError outer) && {
  std::string text = outer.message();
  links_.insert(links_.begin(), Link{std::move(text), std::move(outer)});
  return std::move(*this);
}

std::string ErrorChain::full() const {
  std::string out;
  for (const Link& link : links_) {
    // The separator goes only between links, so the links "a" and "b" give "a: b".
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

namespace {

std::string framed(const std::optional<Stage>& stage, const std::string& text) {
  if (stage) return fmt::format("pipeline {} failed: {}", name(*stage), text);
  return fmt::format("pipeline failed: {}", text);
}

// Whether any service error of the chain answers true.
template <class Test>
bool any_api(const ErrorChain& chain, Test test) {
  for (const ErrorChain::Link& link : chain.links()) {
    if (link.api && test(*link.api)) return true;
  }
  return false;
}

}  // namespace

std::string PipelineError::message() const {
  return framed(stage_, error_.message());
}

std::string PipelineError::full_message() const {
  return framed(stage_, error_.full());
}

std::optional<std::pair<std::string, bool>> PipelineError::refusal() const {
  return blocked::refusal(error_);
}

std::optional<std::pair<double, bool>> PipelineError::price() const {
  return over::price_refusal(error_);
}

bool PipelineError::credits() const {
  return any_api(error_, [](const cloud::ApiError& e) {
    return e.is<cloud::ApiError::InsufficientCredits>() ||
           e.is<cloud::ApiError::PaidCreditsRequired>();
  });
}

bool PipelineError::passing() const {
  using A = cloud::ApiError;
  return any_api(error_, [](const A& e) {
    // An HTTP error is judged by its status alone: 503 passes and 404 does not, though another
    // link of the chain can still pass.
    if (const auto* http = e.get_if<A::Http>()) return http->status >= 500;
    return e.is<A::RateLimited>() || e.is<A::Provider>() || e.is<A::Busy>() || e.is<A::Ticket>() ||
           e.is<A::Unreachable>() || e.is<A::Network>();
  });
}

}  // namespace tovana::pipeline
