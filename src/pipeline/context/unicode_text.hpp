#pragma once
// Text measures of the translation context: sizes are counted in Unicode code points, and
// trimming removes Unicode white space at both ends and nothing else.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::unicode_text {

// Code points of UTF-8 text; a byte that does not start a sequence counts as one.
std::uint32_t count(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);
// The first `limit` code points of the text.
std::string_view first(std::string_view text, std::uint32_t limit);
// The maximal stretches of the text without Unicode white space, in order.
std::vector<std::string_view> words(std::string_view text);

}  // namespace tovana::pipeline::unicode_text
