/*
 * Decodes one UTF-8 sequence by its lead byte. It checks the continuation bytes and rejects
 * overlong, surrogate and out-of-range values. The lossy form turns any failure into a one-byte
 * U+FFFD. The trimming functions step over code points from either end with the lossy decoder, and
 * stop at the first one that is not white space.
 */
#include "base/utf8.hpp"

namespace tovana::base {

std::optional<std::pair<char32_t, std::size_t>> utf8_decode(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // ASCII bytes are their own code point, one byte long.
  if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
    least = 0x10000;
  } else {
    return std::nullopt;
  }
  // Also catches a truncated sequence, such as E3 80 at the end. The caller must pass i <
  // text.size().
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // least rejects overlong forms. For example, C0 A0 decodes to 0x20, which is below 0x80, so it
  // is refused.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>(c, length);
}

std::pair<char32_t, std::size_t> utf8_decode_lossy(std::string_view text, std::size_t i) {
  if (auto decoded = utf8_decode(text, i)) return *decoded;
  // Only one byte is consumed, so the caller resumes at the next byte, even inside a broken
  // sequence.
  return {0xFFFD, 1};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const auto [c, n] = utf8_decode_lossy(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    const auto [c, n] = utf8_decode_lossy(text, start);
    // A lossy decode that does not end exactly at the text's end means a broken tail, and trimming
    // stops there. For example, in "a\x80", start steps back to 'a', 0 + 1 != 2, so the text stays
    // as it is.
    if (start + n != text.size() || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace tovana::base
