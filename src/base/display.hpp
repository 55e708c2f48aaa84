#pragma once
// Lets fmt print any type that has a `to_string()` text form, so that messages can be written as
// fmt::format("blob {} was not found", id).

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>

namespace tovana::base {

template <class T>
concept HasTextForm = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string>;
};

}  // namespace tovana::base

template <tovana::base::HasTextForm T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const T& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};
