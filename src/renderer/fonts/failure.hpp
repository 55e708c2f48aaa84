#pragma once
// A generic error of the font and text code: one display text and the chain of causes behind it.
// Context is added in front as the error travels up:
//
//   return Failure("unexpected end of table").context("font reference for reading could not be
//   created");
//
// text() is the outermost message; chain() is every message, outermost first; and
// full_text() joins them with ": " the way the application shows an error with its sources.

#include <string>
#include <vector>

namespace tovana::renderer {

class Failure {
 public:
  explicit Failure(std::string message) { chain_.push_back(std::move(message)); }

  // This failure with `message` in front of it; the old text becomes its cause.
  Failure context(std::string message) &&;
  Failure context(std::string message) const&;

  const std::string& text() const { return chain_.front(); }
  // The causes behind text(), nearest first; empty when there are none.
  std::vector<std::string> sources() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string full_text() const;

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  std::vector<std::string> chain_;  // outermost first, never empty
};

}  // namespace tovana::renderer
