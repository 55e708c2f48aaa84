#pragma once
// The one error of the desktop canvas: a message of its own, or a renderer error that passes
// through with the renderer's text and sources.

#include "renderer/text/error.hpp"

#include <string>
#include <variant>

namespace tovana::desktop {

class Error {
 public:
  Error(renderer::Error error) : v_(std::move(error)) {}  // NOLINT: renderer errors pass through
  static Error message(std::string text) { return Error(std::move(text)); }

  // The renderer's error, when this is one.
  const renderer::Error* renderer() const { return std::get_if<renderer::Error>(&v_); }

  // The display text, exactly as the user sees it.
  std::string text() const;
  // text() followed by the causes of a renderer error, joined with ": ".
  std::string full_text() const;

 private:
  explicit Error(std::string text) : v_(std::move(text)) {}
  std::variant<std::string, renderer::Error> v_;
};

}  // namespace tovana::desktop
