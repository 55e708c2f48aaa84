/*
 * Reads JSON arguments of the canvas records and words every failure the same way. found describes
 * the offending value and invalid_type wraps that description. fields maps a record given as an
 * object or as a positional array onto named slots. f32 and entity_id convert single values.
 */
#include "desktop/json_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovana::desktop::json_read {

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Both signed and unsigned integers print through dump, so values beyond the signed range
      // appear unchanged.
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // dump quotes and escapes the text, giving for example string "x".
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      // Any other kind, such as binary, is called just "value".
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error::message(fmt::format("invalid type: {}, expected {}", found(value), expected));
}

// `values` needs at least as many slots as `names`; on failure the slots filled so far are left
// set.
expected<void, Error> fields(const Json& value, std::string_view record,
                             std::span<const std::string_view> names,
                             std::span<const Json*> values) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) {
        // The first missing name, in the order of `names`, is the one reported.
        return make_unexpected(Error::message(fmt::format("missing field `{}`", names[i])));
      }
      // The slots point into `value` and stay valid only while it lives.
      values[i] = &*it;
    }
    return {};
  }
  if (value.is_array()) {
    // For example, 4 elements for 5 names gives "invalid length 4, expected struct Frame with 5
    // elements".
    if (value.size() < names.size()) {
      return make_unexpected(Error::message(fmt::format(
          "invalid length {}, expected {} with {} elements", value.size(), record, names.size())));
    }
    if (value.size() > names.size()) {
      return make_unexpected(Error::message(
          fmt::format("invalid length {}, expected fewer elements in array", value.size())));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      values[i] = &value[i];
    return {};
  }
  // Neither object nor array: a type error naming the record.
  return make_unexpected(invalid_type(value, record));
}

expected<float, Error> f32(const Json& value) {
  if (!value.is_number()) return make_unexpected(invalid_type(value, "f32"));
  const double wide = value.get<double>();
  // Out of the f32 range the narrowing gives an infinity, as the reader of the interface's
  // numbers does, rather than leave the conversion undefined.
  if (wide > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (wide < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  // Within range the value is only rounded to float precision, so 0.1 becomes the nearest float.
  return static_cast<float>(wide);
}

expected<scene::EntityId, Error> entity_id(const Json& value) {
  if (!value.is_string()) return make_unexpected(invalid_type(value, "a formatted UUID string"));
  auto uuid = base::Uuid::parse_any(value.get_ref<const std::string&>());
  // The parser's own reason follows the fixed prefix.
  if (!uuid) return make_unexpected(Error::message("UUID parsing failed: " + uuid.error()));
  return scene::EntityId::from_uuid(*uuid);
}

}  // namespace tovana::desktop::json_read
