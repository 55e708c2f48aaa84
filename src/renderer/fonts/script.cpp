/*
 * Answers script and direction questions about UTF-8 text with ICU and maps the answers to
 * HarfBuzz values. each_char decodes the text one code point at a time and lets the visitor stop
 * early. script_of and is_neutral classify each code point, and fold_han merges kana and Bopomofo
 * into Han before a script is named. shaping_direction_for_text runs a bidi pass for the direction
 * and stops at the first non-neutral character for the script. collection_scripts scans the whole
 * text.
 */
#include "renderer/fonts/script.hpp"

#include <unicode/ubidi.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace tovana::renderer::script {
namespace {

UScriptCode fold_han(UScriptCode s) {
  return (s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_BOPOMOFO) ? USCRIPT_HAN
                                                                                   : s;
}

template <class F>
void each_char(std::string_view text, F&& visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // A malformed sequence decodes to a negative value. It is counted as U+FFFD, so decoding goes
    // on past it.
    if (c < 0) c = 0xFFFD;
    // A visitor returning false ends the scan at that character.
    if (!visit(static_cast<char32_t>(c))) return;
  }
}

}  // namespace

UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &status);
  // A lookup failure reads as Unknown rather than an error.
  return U_FAILURE(status) ? USCRIPT_UNKNOWN : s;
}

bool is_neutral(UScriptCode s) {
  return s == USCRIPT_COMMON || s == USCRIPT_INHERITED;
}

std::optional<hb_script_t> shaper_script(UScriptCode script) {
  const char* name = uscript_getShortName(fold_han(script));
  // Anything other than a four-letter short name yields no script.
  if (name == nullptr || std::char_traits<char>::length(name) != 4) return std::nullopt;
  // HarfBuzz's conversion of ISO 15924 tags normalises case and maps legacy names.
  return hb_script_from_string(name, 4);
}

DirectionAndScript shaping_direction_for_text(std::string_view text, bool vertical) {
  DirectionAndScript out;
  if (vertical) {
    out.direction = HB_DIRECTION_TTB;
  } else if (!text.empty()) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t len = 0;
    // The first call, with no buffer, only measures the UTF-16 length. It leaves an overflow
    // status, which is why the status is reset before the real conversion.
    u_strFromUTF8Lenient(nullptr, 0, &len, text.data(), static_cast<std::int32_t>(text.size()),
                         &status);
    std::u16string utf16(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8Lenient(utf16.data(), len, nullptr, text.data(),
                         static_cast<std::int32_t>(text.size()), &status);
    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
    // With UBIDI_DEFAULT_LTR, the paragraph level comes from the paragraph's first strong
    // character, and is left-to-right when there is none. An odd level means right-to-left, so
    // text that starts in Hebrew shapes RTL even when Latin follows. Only the first paragraph is
    // read.
    ubidi_setPara(bidi.get(), utf16.data(), len, UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_SUCCESS(status) && ubidi_countParagraphs(bidi.get()) > 0) {
      UBiDiLevel level = 0;
      ubidi_getParagraphByIndex(bidi.get(), 0, nullptr, nullptr, &level, &status);
      if (U_SUCCESS(status) && (level & 1) != 0) out.direction = HB_DIRECTION_RTL;
    }
  }
  // This runs for vertical text too. For example, in "12 abc" the digits are Common, so 'a' sets
  // Latin. A text made only of neutral characters leaves the script empty.
  each_char(text, [&](char32_t c) {
    UScriptCode s = script_of(c);
    if (is_neutral(s)) return true;
    out.script = shaper_script(s);
    return false;
  });
  return out;
}

std::vector<std::string> collection_scripts(std::string_view text) {
  std::vector<std::string> out;
  bool emoji = false;
  each_char(text, [&](char32_t c) {
    UScriptCode s = script_of(c);
    if (is_neutral(s)) {
      // Emoji are Common, so any neutral code point from U+1F000 up only raises a flag. "Zsye" is
      // appended once after the scan, so "Hi 😀" gives Latn, then Zsye.
      emoji = emoji || c >= 0x1F000;
    } else if (const char* name = uscript_getShortName(fold_han(s)); name != nullptr) {
      // The linear search keeps each code once, in first-seen order.
      if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return true;
  });
  if (emoji && std::find(out.begin(), out.end(), "Zsye") == out.end()) out.emplace_back("Zsye");
  if (out.empty()) out.emplace_back("Latn");
  return out;
}

}  // namespace tovana::renderer::script
