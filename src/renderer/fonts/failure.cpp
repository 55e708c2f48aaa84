/*
 * Failure::context puts a message at the front of the chain, copying first when called on an
 * lvalue; full_text joins the chain outermost first with ": ".
 */
#include "renderer/fonts/failure.hpp"

namespace tovana::renderer {

Failure Failure::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Failure Failure::context(std::string message) const& {
  return Failure(*this).context(std::move(message));
}

std::string Failure::full_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace tovana::renderer
