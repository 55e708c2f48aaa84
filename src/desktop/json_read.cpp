#include "desktop/json_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovana::desktop::json_read {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reason a text is no UUID, as it follows "UUID parsing failed: ".
tl::expected<base::Uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') {
      return tl::make_unexpected(std::string("invalid braced format"));
    }
    body = body.substr(1, body.size() - 2);
  }
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-')) {
        return tl::make_unexpected(fmt::format(
            "invalid group format: expected a hyphen at 8, 13, 18 and 23, found `{}` at {}",
            body[i], i + 1));
      }
      if (!hyphen_place) digits += body[i];
    }
  } else if (body.size() == 32) {
    digits = std::string(body);
  } else {
    return tl::make_unexpected(
        fmt::format("invalid length: expected 32 digits or 36 characters, found {}", body.size()));
  }
  base::Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return tl::make_unexpected(
          fmt::format("invalid character: expected a hexadecimal digit, found `{}`",
                      hi < 0 ? digits[2 * i] : digits[2 * i + 1]));
    }
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error::message(fmt::format("invalid type: {}, expected {}", found(value), expected));
}

expected<void, Error> fields(const Json& value, std::string_view record,
                             std::span<const std::string_view> names,
                             std::span<const Json*> values) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) {
        return make_unexpected(Error::message(fmt::format("missing field `{}`", names[i])));
      }
      values[i] = &*it;
    }
    return {};
  }
  if (value.is_array()) {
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
  return make_unexpected(invalid_type(value, record));
}

expected<float, Error> f32(const Json& value) {
  if (!value.is_number()) return make_unexpected(invalid_type(value, "f32"));
  const double wide = value.get<double>();
  // Out of the f32 range the narrowing gives an infinity, as the reader of the interface's
  // numbers does, rather than leave the conversion undefined.
  if (wide > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (wide < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(wide);
}

expected<scene::EntityId, Error> entity_id(const Json& value) {
  if (!value.is_string()) return make_unexpected(invalid_type(value, "a formatted UUID string"));
  auto uuid = parse_uuid(value.get_ref<const std::string&>());
  if (!uuid) return make_unexpected(Error::message("UUID parsing failed: " + uuid.error()));
  return scene::EntityId::from_uuid(*uuid);
}

}  // namespace tovana::desktop::json_read
