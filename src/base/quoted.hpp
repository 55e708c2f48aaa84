#pragma once
// A text as diagnostics and messages quote it: in double quotes, with quotes, backslashes and
// control characters escaped (\n, \r, \t, \0, and \u{..} for the others).

#include <string>
#include <string_view>

namespace tovana::base {

std::string quoted(std::string_view text);

}  // namespace tovana::base
