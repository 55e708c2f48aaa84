/*
 * Walks UTF-8 text one code point at a time with a lenient decoder, and builds counting, trimming,
 * prefix-taking and word splitting on it. decode reads the lead byte's bit pattern to get the
 * sequence length, then folds in the continuation bytes. A sequence that is cut off or malformed
 * reads as its lead byte alone, so every step advances at least one byte and every loop ends. The
 * results are views into the caller's text and live only as long as it does.
 */
#include "pipeline/context/unicode_text.hpp"

#include <cstddef>

namespace tovana::pipeline::unicode_text {

namespace {

bool continuation(unsigned char byte) {
  // Continuation bytes have the form 10xxxxxx.
  return (byte & 0xC0) == 0x80;
}

// The code point at `at` and the length of its sequence; a stray byte reads as itself.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Worked cases: 0xC3 >> 5 is 6, giving 2 bytes; 0xE2 >> 4 is 0xE, giving 3; 0xF0 >> 3 is 0x1E,
  // giving 4. Leads 0x80 to 0xBF and 0xF8 to 0xFF fall through to 1.
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 1;
  // A sequence running past the end of the text reads as its lead byte, one byte long.
  if (at + length > text.size()) return {lead, 1};
  char32_t cp = length == 1   ? lead
                : length == 2 ? (lead & 0x1F)
                : length == 3 ? (lead & 0x0F)
                              : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!continuation(byte)) return {lead, 1};
    // Each continuation byte adds six bits. For example, 0xC3 0xA9 starts at 0x03, and (0x03 << 6)
    // | 0x29 gives 0xE9.
    cp = (cp << 6) | (byte & 0x3F);
  }
  return {cp, length};
}

bool white_space(char32_t cp) {
  // These are the code points of Unicode's White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::uint32_t count(std::string_view text) {
  std::uint32_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += decode(text, at).second)
    ++n;
  return n;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode(text, begin);
    if (!white_space(cp)) break;
    begin += length;
  }
  // The end of the last code point that is not white space.
  std::size_t end = begin;
  // This second pass starts where the leading white space ended. "  ab  " gives begin 2 and end 4,
  // so the result is "ab". All-white-space text leaves end equal to begin, which gives an empty
  // view.
  for (std::size_t at = begin; at < text.size();) {
    auto [cp, length] = decode(text, at);
    at += length;
    if (!white_space(cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string_view first(std::string_view text, std::uint32_t limit) {
  std::size_t at = 0;
  // The limit counts code points, not bytes, and the loop stops early at the end of the text. A
  // limit of 0 gives an empty view.
  for (std::uint32_t n = 0; n < limit && at < text.size(); ++n)
    at += decode(text, at).second;
  return text.substr(0, at);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, length] = decode(text, at);
    if (white_space(cp)) {
      // A word ends at the byte offset of the white space that follows it.
      if (in_word) out.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
    at += length;
  }
  // This pushes a word that runs to the end of the text.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace tovana::pipeline::unicode_text
