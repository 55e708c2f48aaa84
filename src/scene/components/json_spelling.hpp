#pragma once
// The JSON spellings of the scene's enumerations that travel to and from the web interface.
//
// An enumeration opts in by specialising JsonSpellings with its spellings in variant order and
// naming itself in TOVANA_SCENE_JSON_SPELLED inside its own namespace. It then converts with
// nlohmann-json in both directions (json and ordered_json alike), and so does an optional of it,
// with null for absent. Spellings are case-sensitive; an unknown one is refused with
// "unknown variant `{}`, expected one of `a`, `b`, ...".

#include <tl/expected.hpp>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::scene {

template <class E>
struct JsonSpellings;  // static constexpr std::array<std::string_view, N> kNames;

template <class E>
concept JsonSpelled = requires {
  JsonSpellings<E>::kNames;
};

template <JsonSpelled E>
std::string_view json_spelling(E value) {
  return JsonSpellings<E>::kNames[static_cast<std::size_t>(value)];
}

// The value spelled `text`, or the unknown-variant message.
template <JsonSpelled E>
tl::expected<E, std::string> parse_json_spelling(std::string_view text) {
  const auto& names = JsonSpellings<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return tl::make_unexpected(
      fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

namespace json_detail {

template <class Json, JsonSpelled E>
void write(Json& j, E value) {
  j = std::string(json_spelling(value));
}

// Throws the JSON library's type error for a value that is no string or no known spelling.
template <class Json, JsonSpelled E>
void read(const Json& j, E& value) {
  auto parsed = parse_json_spelling<E>(j.template get<std::string>());
  if (!parsed) throw Json::type_error::create(302, parsed.error(), &j);
  value = *parsed;
}

template <class Json, JsonSpelled E>
void write(Json& j, const std::optional<E>& value) {
  if (value) {
    write(j, *value);
  } else {
    j = nullptr;
  }
}

template <class Json, JsonSpelled E>
void read(const Json& j, std::optional<E>& value) {
  if (j.is_null()) {
    value.reset();
    return;
  }
  E v{};
  read(j, v);
  value = v;
}

}  // namespace json_detail

}  // namespace tovana::scene

// The nlohmann-json hooks of one spelled enumeration E, written inside E's namespace so that they
// are found by argument-dependent lookup. They name E exactly, so they win over the library's own
// conversion of enumerations to numbers.
#define TOVANA_SCENE_JSON_SPELLED(E)                   \
  template <class Json>                                \
  void to_json(Json& j, const E& v) {                  \
    ::tovana::scene::json_detail::write(j, v);         \
  }                                                    \
  template <class Json>                                \
  void from_json(const Json& j, E& v) {                \
    ::tovana::scene::json_detail::read(j, v);          \
  }                                                    \
  template <class Json>                                \
  void to_json(Json& j, const std::optional<E>& v) {   \
    ::tovana::scene::json_detail::write(j, v);         \
  }                                                    \
  template <class Json>                                \
  void from_json(const Json& j, std::optional<E>& v) { \
    ::tovana::scene::json_detail::read(j, v);          \
  }
