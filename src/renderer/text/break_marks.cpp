/*
 * Rewrites stretches of text for shaping and scores where a balloon line may break.
 * substitute_characters first scans the stretch to see whether any character would change, and
 * only then builds a copy in which each byte records the offset of the source character it came
 * from. replacement tries the vertical forms first and falls back to cjk_emphasis_mark, which goes
 * through NFKC normalisation. break_penalty strips white space on both sides of the break. It then
 * checks the last character before the break, the first word after it and the last word before it,
 * in that order, so a sentence end outranks a following conjunction.
 */
#include "renderer/text/break_marks.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace tovana::renderer::layout {
namespace {

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Encodes c in at most four bytes; when U8_APPEND reports an error (a surrogate or a value above
// U+10FFFF), U+FFFD is written instead, so the output stays well-formed UTF-8.
void append_utf8(std::string& out, char32_t c) {
  std::array<std::uint8_t, 4> buf{};
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf.data(), n, 4, static_cast<UChar32>(c), error);
  if (error) {
    n = 0;
    U8_APPEND_UNSAFE(buf.data(), n, 0xFFFD);
  }
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

// In vertical text the fixed vertical forms come first, then ASCII letters and digits, and only
// then the emphasis marks; in horizontal text the emphasis marks are the only case.
std::optional<char32_t> replacement(char32_t c, bool vertical, bool cjk_marks) {
  if (vertical) {
    switch (c) {
      case U'%':
        return U'\uFF05';
      case U'\u2013':
        return U'\uFE32';
      case U'\u2014':
      case U'\u2015':
        return U'\uFE31';
      case U'\u2025':
        return U'\uFE30';
      case U'\u2026':
        return U'\uFE19';
      default:
        break;
    }
    // Fullwidth forms sit 0xFEE0 above their ASCII letters and digits: 'A' (0x41) becomes U+FF21.
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      return c + 0xFEE0;
    }
    if (cjk_marks) return cjk_emphasis_mark(c);
    return std::nullopt;
  }
  if (!cjk_marks) return std::nullopt;
  return cjk_emphasis_mark(c);
}

bool white(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lowercases ASCII only and leaves every other byte as it is; callers pass only ASCII letters.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The normaliser is looked up on every call, and failing to get it or to normalise gives no mark.
// The count check rejects forms that normalise to several code points, so U+203C, which becomes
// "!!", gets no mark.
std::optional<char32_t> cjk_emphasis_mark(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString normal =
      nfkc->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  if (U_FAILURE(status) || normal.countChar32() != 1) return std::nullopt;
  switch (normal.char32At(0)) {
    case U'!':
      return U'\uFF01';
    case U'?':
      return U'\uFF1F';
    default:
      return std::nullopt;
  }
}

std::optional<SubstitutedText> substitute_characters(std::string_view stretch, bool vertical,
                                                     bool cjk_marks) {
  if (!vertical && !cjk_marks) return std::nullopt;
  const auto n = static_cast<std::int32_t>(stretch.size());
  // A first pass decides whether anything changes, so an unchanged stretch costs no copy.
  const auto any_change = [&] {
    std::int32_t i = 0;
    while (i < n) {
      UChar32 c;
      U8_NEXT(bytes(stretch), i, n, c);
      // U8_NEXT yields a negative c for an ill-formed sequence, and such bytes are never replaced.
      if (c >= 0 && replacement(static_cast<char32_t>(c), vertical, cjk_marks)) return true;
    }
    return false;
  };
  if (!any_change()) return std::nullopt;
  SubstitutedText out;
  out.text.reserve(stretch.size() + 8);
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes(stretch), i, n, c);
    const std::size_t before = out.text.size();
    const auto r =
        c >= 0 ? replacement(static_cast<char32_t>(c), vertical, cjk_marks) : std::nullopt;
    if (r) {
      append_utf8(out.text, *r);
    } else {
      // Unreplaced characters, ill-formed bytes included, are copied byte for byte.
      out.text.append(
          stretch.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
    // Each byte just appended maps to the start of its source character: replacing the one-byte
    // '%' with the three-byte U+FF05 adds three entries, all holding the offset of '%'.
    out.source.insert(out.source.end(), out.text.size() - before, static_cast<std::uint32_t>(at));
  }
  return out;
}

// Walks back one code point at a time; an ill-formed sequence stops the walk as though it were not
// white space, and all-white text gives 0.
std::size_t trim_trailing_white_space(std::string_view text) {
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(bytes(text), 0, i, c);
    if (c < 0 || !white(c)) break;
    end = i;
  }
  return static_cast<std::size_t>(end);
}

float break_penalty(std::string_view text, std::size_t next) {
  // A position past the end is scored as a break at the end of text.
  next = std::min(next, text.size());
  const std::string_view before = text.substr(0, trim_trailing_white_space(text.substr(0, next)));
  std::string_view after = text.substr(next);
  {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(after.size());
    // Stops at the first non-white or ill-formed character and rewinds i to its start, so after
    // begins there.
    while (i < n) {
      const std::int32_t at = i;
      UChar32 c;
      U8_NEXT(bytes(after), i, n, c);
      if (c < 0 || !white(c)) {
        i = at;
        break;
      }
    }
    after = after.substr(static_cast<std::size_t>(i));
  }

  if (!before.empty()) {
    std::int32_t i = static_cast<std::int32_t>(before.size());
    UChar32 last;
    U8_PREV(bytes(before), 0, i, last);
    // A sentence end such as '.', '!' or an ellipsis costs nothing; commas, colons, semicolons and
    // dashes cost 20.
    switch (last) {
      case U'.':
      case U'!':
      case U'?':
      case 0x2026:
      case 0x203C:
      case 0x2047:
      case 0x2048:
      case 0x2049:
        return 0;
      case U',':
      case U':':
      case U';':
      case 0x2013:
      case 0x2014:
        return 20;
      default:
        break;
    }
  }

  static constexpr std::array<std::string_view, 8> kConjunctions{
      "or", "so", "and", "but", "then", "while", "because", "although"};
  std::size_t lead = 0;
  // Only ASCII letters form the word, so "And, then" gives "and" and costs 40.
  while (lead < after.size() && ascii_letter(after[lead]))
    ++lead;
  const std::string first_word = lower(after.substr(0, lead));
  if (std::find(kConjunctions.begin(), kConjunctions.end(), first_word) != kConjunctions.end())
    return 40;

  std::size_t tail = before.size();
  while (tail > 0 && ascii_letter(before[tail - 1]))
    --tail;
  const std::string last_word = lower(before.substr(tail));
  // When before does not end in an ASCII letter, for example after a digit or quote, the default
  // 100 applies.
  if (last_word.empty()) return 100;
  static constexpr std::array<std::string_view, 11> kWeakEnds{
      "a", "an", "to", "of", "in", "on", "at", "the", "for", "with", "from"};
  // Ending on "the" or "of" costs 300: "one of" then "the cats" is scored here.
  if (std::find(kWeakEnds.begin(), kWeakEnds.end(), last_word) != kWeakEnds.end()) return 300;
  return 100;
}

}  // namespace tovana::renderer::layout
