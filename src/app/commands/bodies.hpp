#pragma once
// The bodies of the commands that are built, by command name, from every command group: what the
// application binds its registry with (interface/registry.hpp).
#include "app/interface/registry.hpp"

#include <string_view>

namespace tovana::app {

// The body of the named command; empty for a command that is not built yet.
Body built_body(std::string_view name);

}  // namespace tovana::app
