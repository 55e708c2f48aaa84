/*
 * Builds an error from a ready chain and joins a chain into the display text that to_json sends.
 */
#include "app/interface/error.hpp"

#include "base/panic.hpp"

namespace tovana::app {

Error Error::from_chain(std::vector<std::string> messages) {
  if (messages.empty()) base::panic("an error chain without a message");
  // Its empty placeholder message is overwritten by the chain below.
  Error error{std::string()};
  error.chain_ = std::move(messages);
  return error;
}

std::string Error::display() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Error& e) {
  j = e.display();
}

}  // namespace tovana::app
