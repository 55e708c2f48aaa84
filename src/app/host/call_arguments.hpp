#pragma once
// Reads the JSON arguments of a command call. The text comes from the page but is held to what a
// call's arguments look like before a value is built: at most kMaxArgumentDepth levels of nesting,
// at most kMaxArgumentKeys keys in one object, and no key twice in one object (a generic parser
// keeps one of them silently, so the page and the command could read different values).
//
// The work grows with the length of the text: objects are built without looking up each key as it
// is added, and the keys of each are checked for repeats once, when it is complete.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tovana::app {

inline constexpr std::size_t kMaxArgumentDepth = 64;
inline constexpr std::size_t kMaxArgumentKeys = 1024;

// The value of `text`; an empty text is the empty object. The error is the text the call is
// answered with.
tl::expected<nlohmann::ordered_json, std::string> read_call_arguments(std::string_view text);

}  // namespace tovana::app
