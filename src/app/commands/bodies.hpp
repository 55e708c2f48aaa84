#pragma once
// The bodies of the commands that are built, by command name, from every command group: what the
// application binds its registry with (interface/registry.hpp).
#include "app/interface/registry.hpp"

#include <string_view>

namespace tovana::app {

// The body of the named command; empty for a command that is not built yet.
Body built_body(std::string_view name);

// Whether the object behind `param` is managed in `app`; the handle and the window always are.
bool managed_context(ContextParam param, AppHandle& app);

}  // namespace tovana::app
