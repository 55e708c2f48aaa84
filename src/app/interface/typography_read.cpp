/*
 * Reads a Typography from a JSON object with the same error texts as the pipeline's argument
 * readers. auto_fit is required and must be a boolean; every other field is optional, and a
 * left-out key and null both mean absent. Each field reader passes its error up through TRY, so
 * fields are checked in the order they are assigned and the first bad one ends the read. Keys that
 * are not read are ignored.
 */
#include "app/interface/typography_read.hpp"

#include "base/try.hpp"
#include "pipeline/run/json_read.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tovana::app::project {

namespace {

using Json = nlohmann::ordered_json;
using pipeline::json_read::found;

template <class T>
using Read = tl::expected<T, Error>;

tl::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return tl::make_unexpected(
      Error(fmt::format("invalid type: {}, expected {}", found(v), expected)));
}

tl::unexpected<Error> invalid_value(const Json& v, std::string_view expected) {
  return tl::make_unexpected(
      Error(fmt::format("invalid value: {}, expected {}", found(v), expected)));
}

// The key's value, or null when it is left out.
const Json& field(const Json& object, const char* key) {
  // A static null, so a left-out key yields a reference that outlives the call.
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// An unsigned integer no greater than `max`; `name` is how a refusal calls the type.
Read<std::uint64_t> unsigned_at_most(const Json& v, std::uint64_t max, std::string_view name) {
  // A float such as 12.5 is a type error; a negative integer or one above `max` is a value error.
  if (!v.is_number_integer()) return invalid_type(v, name);
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return invalid_value(v, name);
    return n;
  }
  std::int64_t n = v.get<std::int64_t>();
  // The sign is checked before the cast, since -1 cast to unsigned would wrap to a huge value and
  // could pass a large `max`.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, name);
  return static_cast<std::uint64_t>(n);
}

Read<std::optional<std::string>> optional_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<std::optional<float>> optional_f32(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) return invalid_type(v, "f32");
  // get<double> also converts integers; narrowing to float can lose precision and has no range
  // check.
  return static_cast<float>(v.get<double>());
}

Read<std::optional<std::uint16_t>> optional_u16(const Json& v) {
  if (v.is_null()) return std::nullopt;
  std::uint64_t n = TRY(unsigned_at_most(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
  return static_cast<std::uint16_t>(n);
}

Read<std::optional<scene::Rgba>> optional_colour(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return invalid_type(v, "an array of length 4");
  // A wrong length gets its own message, for example "invalid length 3, expected an array of
  // length 4".
  if (v.size() != 4) {
    return tl::make_unexpected(
        Error(fmt::format("invalid length {}, expected an array of length 4", v.size())));
  }
  scene::Rgba colour{};
  for (std::size_t i = 0; i < 4; ++i) {
    // Each channel must fit in a u8: [255,0,0,256] fails at index 3 with "invalid value: …,
    // expected u8". Channels are stored in array order.
    std::uint64_t n = TRY(unsigned_at_most(v[i], 255, "u8"));
    colour[i] = static_cast<std::uint8_t>(n);
  }
  return colour;
}

template <class E>
Read<std::optional<E>> optional_spelled(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  auto parsed = scene::parse_json_spelling<E>(v.get_ref<const std::string&>());
  // The parser's own error text becomes the error, unchanged.
  if (!parsed) return tl::make_unexpected(Error(parsed.error()));
  return *parsed;
}

}  // namespace

tl::expected<Typography, Error> read_typography(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Typography");
  auto fit = value.find("auto_fit");
  // auto_fit is checked before any optional field, so a missing or non-boolean auto_fit is
  // reported even when other fields are also bad.
  if (fit == value.end()) return tl::make_unexpected(Error("missing field `auto_fit`"));
  if (!fit->is_boolean()) return invalid_type(*fit, "a boolean");

  Typography t;
  t.auto_fit = fit->get<bool>();
  t.preferred_font = TRY(optional_string(field(value, "preferred_font")));
  t.font_weight = TRY(optional_u16(field(value, "font_weight")));
  t.font_style = TRY(optional_spelled<scene::FontStyle>(field(value, "font_style")));
  t.size = TRY(optional_f32(field(value, "size")));
  t.color = TRY(optional_colour(field(value, "color")));
  t.stroke_color = TRY(optional_colour(field(value, "stroke_color")));
  t.stroke_width = TRY(optional_f32(field(value, "stroke_width")));
  t.alignment = TRY(optional_spelled<scene::TextAlignment>(field(value, "alignment")));
  t.writing_mode = TRY(optional_spelled<scene::WritingMode>(field(value, "writing_mode")));
  t.line_height = TRY(optional_f32(field(value, "line_height")));
  t.letter_spacing = TRY(optional_f32(field(value, "letter_spacing")));
  return t;
}

}  // namespace tovana::app::project
