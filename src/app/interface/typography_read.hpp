#pragma once
// Reading the lettering the interface sends back for a list of lines.
//
// The keys are those of the view record; `auto_fit` is required, every other key may be null or
// left out, either meaning unset, and keys of no meaning here are ignored. A value of the wrong
// type or out of its range is refused in the argument readers' words ("invalid type: string
// \"x\", expected f32", "missing field `auto_fit`").

#include "app/interface/error.hpp"
#include "app/interface/typography_update.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tovana::app::project {

tl::expected<Typography, Error> read_typography(const nlohmann::ordered_json& value);

}  // namespace tovana::app::project
