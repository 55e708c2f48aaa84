/*
 * Turns a render dependency into a readable label by visiting the variant with one overload per
 * alternative. Each label names the alternative and its entity id, and adds the component key or
 * relation kind where the alternative carries one. A family dependency shows its name instead of
 * an id.
 */
#include "renderer/frame/dependency_debug.hpp"

#include <fmt/format.h>

namespace tovana::renderer {

// The visitor has no catch-all overload, so std::visit will not compile if a new dependency
// alternative is added without a matching overload here.
std::string debug_string(const RenderDependency& dependency) {
  struct Visitor {
    std::string operator()(const dependency::Entity& d) const {
      return "Entity(" + d.id.to_string() + ")";
    }
    std::string operator()(const dependency::Children& d) const {
      return "Children(" + d.id.to_string() + ")";
    }
    std::string operator()(const dependency::Component& d) const {
      return fmt::format("Component({}, {})", d.id.to_string(), d.key);
    }
    std::string operator()(const dependency::Relation& d) const {
      return "Relation(" + d.id.to_string() + ")";
    }
    std::string operator()(const dependency::RelationsFrom& d) const {
      return fmt::format("RelationsFrom({}, {})", d.id.to_string(), d.kind);
    }
    std::string operator()(const dependency::RelationsTo& d) const {
      return fmt::format("RelationsTo({}, {})", d.id.to_string(), d.kind);
    }
    std::string operator()(const dependency::Blob& d) const {
      return "Blob(" + d.id.to_string() + ")";
    }
    std::string operator()(const dependency::Family& d) const { return "Family(" + d.name + ")"; }
  };
  return std::visit(Visitor{}, dependency);
}

}  // namespace tovana::renderer
