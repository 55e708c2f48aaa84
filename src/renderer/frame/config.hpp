#pragma once
// The renderer's typesetting settings, kept in a configuration cell (config/config.hpp).

#include <string>
#include <vector>

namespace tovana::renderer {

struct TypesettingConfig {
  // Families that text drafts try after the family a text layer asks for.
  std::vector<std::string> fonts{"Playpen Sans"};

  friend bool operator==(const TypesettingConfig&, const TypesettingConfig&) = default;
};

}  // namespace tovana::renderer
