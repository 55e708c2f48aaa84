/*
 * Words the argument readers' refusals: found names a JSON value by its type, and the makers put
 * it, or a given name or length, into an ArgumentError's text.
 */
#include "pipeline/run/json_read.hpp"

#include <fmt/format.h>

namespace tovana::pipeline::json_read {

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    // Signed and unsigned integers read alike; dump gives the number's text, so 5 becomes "integer
    // `5`".
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // dump keeps the quotes and escapes of the string, so x reads as string "x".
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Reached by the library's binary and discarded kinds.
    default:
      return "value";
  }
}

ArgumentError invalid_type(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found(value), expected)};
}

ArgumentError missing_field(std::string_view field) {
  return {fmt::format("missing field `{}`", field)};
}

ArgumentError unknown_variant(std::string_view name, std::string_view expected) {
  return {fmt::format("unknown variant `{}`, expected one of {}", name, expected)};
}

ArgumentError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

Read<std::string> identifier(const Json& value) {
  // Only a JSON string passes; 5 gives "invalid type: integer `5`, expected variant identifier".
  if (!value.is_string()) return tl::make_unexpected(invalid_type(value, "variant identifier"));
  return value.get<std::string>();
}

}  // namespace tovana::pipeline::json_read
