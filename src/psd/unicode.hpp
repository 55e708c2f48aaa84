#pragma once
// The UTF-8 texts of a document as the code points and UTF-16 code units that PSD stores. Texts
// come from outside the writer, so a malformed sequence is read as U+FFFD rather than trusted.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovana::psd {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Calls f(code point) for each character of `text`, in order. Each byte that does not start a
// well-formed sequence (overlong, a surrogate, beyond U+10FFFF, cut short) becomes one U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      f(static_cast<char32_t>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      f(cp);
      i += len;
    } else {
      f(kReplacementCharacter);
      ++i;
    }
  }
}

// Calls f(unit) for each UTF-16 code unit of `cp`: one, or a surrogate pair.
template <class F>
void for_each_utf16_unit(char32_t cp, F&& f) {
  if (cp < 0x10000) {
    f(static_cast<std::uint16_t>(cp));
  } else {
    const char32_t v = cp - 0x10000;
    f(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
    f(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
  }
}

inline std::size_t utf16_units(char32_t cp) {
  return cp < 0x10000 ? 1 : 2;
}

}  // namespace tovana::psd
