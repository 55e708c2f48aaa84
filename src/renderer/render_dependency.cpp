#include "renderer/render_dependency.hpp"

#include <fmt/format.h>

namespace tovana::renderer {

std::string RenderDependency::debug_string() const {
  struct Visitor {
    std::string operator()(const Entity& d) const { return "Entity(" + d.entity.to_string() + ")"; }
    std::string operator()(const Children& d) const {
      return "Children(" + d.entity.to_string() + ")";
    }
    std::string operator()(const Component& d) const {
      return fmt::format("Component({}, {})", d.entity.to_string(), d.key);
    }
    std::string operator()(const Relation& d) const {
      return "Relation(" + d.relation.to_string() + ")";
    }
    std::string operator()(const RelationsFrom& d) const {
      return fmt::format("RelationsFrom({}, {})", d.entity.to_string(), d.kind);
    }
    std::string operator()(const RelationsTo& d) const {
      return fmt::format("RelationsTo({}, {})", d.entity.to_string(), d.kind);
    }
    std::string operator()(const Blob& d) const { return "Blob(" + d.blob.to_string() + ")"; }
    std::string operator()(const Family& d) const { return "Family(" + d.family + ")"; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace tovana::renderer
