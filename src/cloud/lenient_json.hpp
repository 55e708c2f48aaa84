#pragma once
// Internal: a generic JSON document of an answer that need not be JSON at all (an error body, a
// failed redraw's reason). A text that is not one JSON value, or that nests deeper than
// strict_json::kMaxDepth, reads as null, and the callers take their defaults.

#include <nlohmann/json.hpp>

#include <string_view>

namespace tovana::cloud {

nlohmann::json lenient_json(std::string_view text);

// Whether the text is one JSON value nesting at most strict_json::kMaxDepth deep.
bool is_json(std::string_view text);

}  // namespace tovana::cloud
