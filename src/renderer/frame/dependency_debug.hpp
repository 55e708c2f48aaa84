#pragma once
// Dependencies spelt out for tests and logs: "Entity(<id>)", "Component(<id>, <key>)" and so on.

#include "renderer/frame/render_dependency.hpp"

#include <string>

namespace tovana::renderer {

std::string debug_string(const RenderDependency& dependency);

}  // namespace tovana::renderer
