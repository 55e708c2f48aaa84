#pragma once
// What the argument readers share: the JSON reader's wording of a value that was found, so that
// every refusal reads the same way ("invalid type: integer `5`, expected a sequence").

#include "pipeline/run/stage.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovana::pipeline::json_read {

using Json = nlohmann::ordered_json;

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence",
// "map".
std::string found(const Json& value);

ArgumentError invalid_type(const Json& value, std::string_view expected);
ArgumentError missing_field(std::string_view field);
ArgumentError unknown_variant(std::string_view name, std::string_view expected);
ArgumentError invalid_length(std::size_t length, std::string_view expected);

// The text of a tag or variant name; "expected variant identifier" for anything else.
Read<std::string> identifier(const Json& value);

}  // namespace tovana::pipeline::json_read
