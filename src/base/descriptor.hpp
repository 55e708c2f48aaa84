#pragma once
// Small wrappers over POSIX descriptors that retry what a signal interrupted.

#include <string>

namespace tovana::base {

// The system's text for an errno value.
std::string system_message(int error);

}  // namespace tovana::base
