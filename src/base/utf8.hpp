#pragma once
// Reading UTF-8 text one code point at a time, and trimming Unicode white space from it.
//
//   auto [c, n] = utf8_decode_lossy(text, i);   // n bytes from text[i]; U+FFFD for a bad byte

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tovana::base {

// The code point of the well-formed UTF-8 sequence that starts at text[i] (i < text.size()) and
// its length in bytes; none for a stray continuation byte, a truncated or overlong sequence, a
// surrogate or a value past U+10FFFF.
std::optional<std::pair<char32_t, std::size_t>> utf8_decode(std::string_view text, std::size_t i);

// utf8_decode, with anything malformed read as one byte standing for U+FFFD (which is neither
// white space nor a control character).
std::pair<char32_t, std::size_t> utf8_decode_lossy(std::string_view text, std::size_t i);

// The characters with Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without the white space at its start, at its end, or at both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace tovana::base
