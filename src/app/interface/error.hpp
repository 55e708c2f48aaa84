#pragma once
// The error of every command: an outermost message and, below it, the messages of the errors it
// was made from, nearest first. The interface receives its display text, the messages joined by
// ": " ("failed to open the project: state file is damaged: checksum mismatch"), and recognises
// failures by phrases in that text; nothing else travels, no code and no kind.
//
//   auto project = TRY(open(name).map_error(Error::wrap("failed to open the project")));
//
// Errors of the other modules convert unchanged: their own display text becomes the message.

#include <nlohmann/json.hpp>

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::app {

template <class E>
concept HasMessageMember = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string>;
};
template <class E>
concept HasMessageFunction = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Any module's error, keeping its own text.
  template <class E>
  requires(HasMessageMember<E> && !std::same_as<E, Error>) Error(const E& e)
      : Error(std::string(e.message)) {}
  template <class E>
  requires(HasMessageFunction<E> && !HasMessageMember<E> && !std::same_as<E, Error>)
      Error(const E& e)
      : Error(std::string(e.message())) {}

  // The messages of another module's chain, outermost first; an empty chain is a broken
  // invariant.
  static Error from_chain(std::vector<std::string> messages);

  // This error as the cause of a new outermost message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  // For map_error: wraps any error under `message`.
  static auto wrap(std::string message) {
    return [message = std::move(message)](auto&& e) {
      return Error(std::forward<decltype(e)>(e)).context(message);
    };
  }

  // The outermost message first, then each cause.
  const std::vector<std::string>& chain() const { return chain_; }
  // The messages joined by ": ", as they are.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// On the wire an error is its display text, one JSON string.
void to_json(nlohmann::ordered_json& j, const Error& e);

}  // namespace tovana::app
