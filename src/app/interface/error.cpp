#include "app/interface/error.hpp"

namespace tovana::app {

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
