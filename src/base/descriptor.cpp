#include "base/descriptor.hpp"

#include <system_error>

namespace tovana::base {

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace tovana::base
