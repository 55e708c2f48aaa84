#pragma once
// Internal: the pieces the canvas records' JSON readers share, with the JSON reader's own wording
// of what was wrong ("invalid type: integer `5`, expected struct Frame", "missing field `x`",
// "invalid length 4, expected struct Frame with 5 elements"), so that a command answers a bad
// argument the same way whichever record it came in.

#include "desktop/error.hpp"
#include "scene/id.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace tovana::desktop::json_read {

using Json = nlohmann::ordered_json;

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"x\"", "sequence",
// "map".
std::string found(const Json& value);
Error invalid_type(const Json& value, std::string_view expected);

// The values of a record's fields, in the order of `names`: from an object that has every name
// (other keys are ignored), or from an array of exactly as many values. `record` names the record
// in messages ("struct Frame").
expected<void, Error> fields(const Json& value, std::string_view record,
                             std::span<const std::string_view> names,
                             std::span<const Json*> values);

// Any number, integer or decimal, narrowed to f32.
expected<float, Error> f32(const Json& value);

// An id from any UUID text form: hyphenated, 32 plain digits, braced, or after "urn:uuid:".
expected<scene::EntityId, Error> entity_id(const Json& value);

}  // namespace tovana::desktop::json_read
