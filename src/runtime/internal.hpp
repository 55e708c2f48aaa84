#pragma once
// Helpers shared by the runtime's own sources; not included by other modules.

#include <string>

namespace tovana::runtime::internal {

// Names the calling thread, cut to the 15 characters that the system keeps.
void set_thread_name(const std::string& name);

}  // namespace tovana::runtime::internal
