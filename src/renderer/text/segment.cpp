/*
 * Finds where a UTF-8 text may break into lines and cuts it into segments. opportunities starts
 * from ICU's Unicode line-break positions. When the text contains Hangul, it drops breaks between
 * letters (keep-all); when the text reads as Chinese, it drops breaks that fall inside dictionary
 * words. line_segments pairs consecutive opportunities, trims hard-break characters off a
 * segment's end and passes each segment to hyphenated_segments, which splits the segment's word at
 * its hyphenation points when a language is set. Ill-formed bytes decode as U+FFFD throughout.
 */
#include "renderer/text/segment.hpp"

#include "renderer/fonts/script.hpp"
#include "renderer/text/chinese_words.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tovana::renderer::segment {
namespace {

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The code point that ends at offset (U+FFFD for ill-formed bytes), and where it starts.
UChar32 before(std::string_view text, std::size_t offset, std::size_t* start = nullptr) {
  // offset must be above 0 and no greater than the text size. U8_PREV steps back over a whole
  // sequence, so i ends at the code point's first byte.
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_PREV(bytes(text), 0, i, c);
  if (start) *start = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

// offset must be below the text size. i ends just past the decoded sequence.
UChar32 after(std::string_view text, std::size_t offset, std::size_t* end = nullptr) {
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
  if (end) *end = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

// f returns false to stop the walk early.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes(text), i, n, c);
    if (!f(c < 0 ? 0xFFFD : c)) return;
  }
}

int line_break(UChar32 c) {
  return u_getIntPropertyValue(c, UCHAR_LINE_BREAK);
}

bool hard_break(UChar32 c) {
  const int lb = line_break(c);
  return lb == U_LB_MANDATORY_BREAK || lb == U_LB_CARRIAGE_RETURN || lb == U_LB_LINE_FEED ||
         lb == U_LB_NEXT_LINE;
}

// The classes of the letters, digits and ideographs that keep-all keeps together.
bool keep_all_letter(UChar32 c) {
  switch (line_break(c)) {
    case U_LB_ALPHABETIC:
    case U_LB_HEBREW_LETTER:
    case U_LB_NUMERIC:
    case U_LB_AMBIGUOUS:
    case U_LB_IDEOGRAPHIC:
    case U_LB_H2:
    case U_LB_H3:
    case U_LB_JL:
    case U_LB_JV:
    case U_LB_JT:
    case U_LB_CONDITIONAL_JAPANESE_STARTER:
      return true;
    default:
      return false;
  }
}

bool alphabetic(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// The Unicode line-break positions of the text, as byte offsets (0 and the end included). ICU
// reads the UTF-8 text in place, so its positions are byte offsets already.
std::vector<std::size_t> unicode_breaks(std::string_view text) {
  std::vector<std::size_t> out{0};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  // Opening a line iterator builds its rule tables, which costs more than breaking a balloon's
  // text; each thread opens one and points it at every text it breaks.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> bi;
  // When opening fails, bi stays empty, and the next call on this thread tries again.
  if (!bi && U_SUCCESS(status)) {
    bi.reset(ubrk_open(UBRK_LINE, "", nullptr, 0, &status));
    if (U_FAILURE(status)) bi.reset();
  }
  // An open call that reports success but yields no iterator is treated as a failure.
  if (U_SUCCESS(status) && !bi) status = U_MISSING_RESOURCE_ERROR;
  if (U_SUCCESS(status)) ubrk_setUText(bi.get(), ut.get(), &status);
  if (U_FAILURE(status)) {
    // Without the segmenter the text is one unbreakable piece.
    out.push_back(text.size());
    return out;
  }
  for (std::int32_t p = ubrk_next(bi.get()); p != UBRK_DONE; p = ubrk_next(bi.get())) {
    const auto off = static_cast<std::size_t>(p);
    // Only strictly ascending offsets inside the text are kept, so out stays sorted with no
    // duplicates.
    if (off > out.back() && off <= text.size()) out.push_back(off);
  }
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

bool has_hangul(std::string_view text) {
  bool found = false;
  // The walk stops at the first Hangul character, so found ends true exactly when there is one.
  for_each_char(text, [&](UChar32 c) {
    found = script::script_of(static_cast<char32_t>(c)) == USCRIPT_HANGUL;
    return !found;
  });
  return found;
}

// Han or Bopomofo seen before any Hangul or kana.
bool is_chinese(std::string_view text) {
  // For example, in "漢字かな" the Han sets chinese, then the kana clears it and stops the walk, so
  // the result is false. In "ABC漢" the result is true.
  bool chinese = false;
  for_each_char(text, [&](UChar32 c) {
    const UScriptCode s = script::script_of(static_cast<char32_t>(c));
    if (s == USCRIPT_HANGUL || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA) {
      chinese = false;
      return false;
    }
    if (s == USCRIPT_HAN || s == USCRIPT_BOPOMOFO) chinese = true;
    return true;
  });
  return chinese;
}

}  // namespace

void LineBreaker::set_hyphenation(HyphenationLang lang, std::size_t min_word_length,
                                  std::size_t left, std::size_t right) {
  lang_ = static_cast<std::uint8_t>(lang);
  min_word_length_ = min_word_length;
  left_min_ = left;
  right_min_ = right;
}

std::optional<HyphenationLang> LineBreaker::hyphenation_lang() const {
  // Values at or above kNone mean hyphenation is off.
  if (lang_ >= hyphenation::kNone) return std::nullopt;
  return static_cast<HyphenationLang>(lang_);
}

std::vector<LineBreakOpportunity> LineBreaker::opportunities(std::string_view text) const {
  std::vector<LineBreakOpportunity> out;
  if (text.empty()) return out;
  // Keep-all applies to the whole text as soon as any Hangul appears.
  const bool keep_all = has_hangul(text);
  for (std::size_t off : unicode_breaks(text)) {
    const bool mandatory = off > 0 && hard_break(before(text, off));
    // A break is dropped only when both neighbours are keep-all letters, such as two Hangul
    // syllables. A break after a space stays, because a space is not in these classes, and so do
    // offset 0, the end and hard breaks.
    if (keep_all && !mandatory && off > 0 && off < text.size() &&
        keep_all_letter(before(text, off)) && keep_all_letter(after(text, off))) {
      continue;
    }
    out.push_back({off, mandatory});
  }

  if (is_chinese(text)) {
    const auto words = chinese_words::words(text);
    std::size_t w = 0;
    // Both out and words are ascending, so w only moves forward. A soft break strictly inside a
    // word is removed, while breaks at word edges stay.
    std::erase_if(out, [&](const LineBreakOpportunity& o) {
      if (o.mandatory) return false;
      while (w < words.size() && words[w].end <= o.offset)
        ++w;
      return w < words.size() && words[w].start < o.offset && o.offset < words[w].end;
    });
  }
  return out;
}

std::vector<LineSegment> LineBreaker::line_segments(std::string_view text) const {
  std::vector<LineSegment> out;
  const auto ops = opportunities(text);
  // Each segment runs between consecutive opportunities. Because the opportunities include 0 and
  // the end, the segments cover the whole text.
  for (std::size_t i = 1; i < ops.size(); ++i) {
    LineSegment seg;
    seg.start = ops[i - 1].offset;
    seg.next = ops[i].offset;
    seg.mandatory = ops[i].mandatory;
    seg.end = seg.mandatory ? trim_mandatory_break_suffix(text, seg.start, seg.next) : seg.next;
    auto pieces = hyphenated_segments(text, seg);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

std::vector<LineSegment> LineBreaker::hyphenated_segments(std::string_view text,
                                                          const LineSegment& segment) const {
  const auto lang = hyphenation_lang();
  // Segments that end at a hard break are never hyphenated. Empty or out-of-range segments are
  // also returned unchanged.
  if (!lang || segment.mandatory || segment.start >= segment.end || segment.end > text.size()) {
    return {segment};
  }
  // The word runs from the first alphabetic character to the end of the last.
  std::optional<std::size_t> word_start;
  std::size_t word_end = 0;
  std::size_t chars = 0;
  {
    std::size_t i = segment.start;
    while (i < segment.end) {
      std::size_t next = 0;
      const UChar32 c = after(text, i, &next);
      // The word is cut from the first to the last alphabetic character. Leading punctuation,
      // trailing punctuation and spaces stay outside it; for example, "(hyphen) " gives "hyphen".
      if (alphabetic(c)) {
        if (!word_start) word_start = i;
        word_end = next;
      }
      i = next;
    }
  }
  if (!word_start) return {segment};
  const std::string_view word = text.substr(*word_start, word_end - *word_start);
  bool all_alphabetic = true;
  // The walk stops at the first non-alphabetic character. A word like "well-known" is therefore
  // left whole.
  for_each_char(word, [&](UChar32 c) {
    ++chars;
    all_alphabetic = alphabetic(c);
    return all_alphabetic;
  });
  if (!all_alphabetic || chars < min_word_length_) return {segment};

  const auto syllables =
      hyphenation::syllables(hyphenation::patterns_for(*lang), word, left_min_, right_min_);
  if (syllables.size() < 2) return {segment};

  // syllables are added to byte offsets. For "(hyphen) " with syllables {2, 4}, the pieces are
  // [0,3) "(hy" with a hyphen and [3,9) "phen) ", whose next is the segment's next.
  std::vector<LineSegment> out;
  std::size_t piece_start = segment.start;
  std::size_t syllable_end = *word_start;
  for (std::size_t k = 0; k < syllables.size(); ++k) {
    syllable_end += syllables[k];
    LineSegment piece;
    piece.start = piece_start;
    if (k + 1 < syllables.size()) {
      piece.end = syllable_end;
      piece.next = syllable_end;
      piece.hyphen = true;
    } else {
      piece.end = segment.end;
      piece.next = segment.next;
    }
    out.push_back(piece);
    piece_start = piece.end;
  }
  return out;
}

std::size_t trim_mandatory_break_suffix(std::string_view text, std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  while (end > start) {
    std::size_t prev = 0;
    const UChar32 c = before(text, end, &prev);
    // Vertical tab and form feed are hard breaks too, but they are not trimmed.
    if (c != 0x0A && c != 0x0D && c != 0x85 && c != 0x2028 && c != 0x2029) break;
    // The max keeps end from stepping below start. For example, "ab\r\n" with start 0 and end 4
    // gives 2.
    end = std::max(prev, start);
  }
  return end;
}

std::optional<HyphenationLang> hyphenation_lang_from_tag(std::string_view tag) {
  std::size_t a = 0;
  std::size_t b = tag.size();
  while (a < b) {
    std::size_t next = 0;
    // Leading and trailing Unicode white space is trimmed. The primary subtag is then whatever
    // comes before the first '-' or '_'.
    if (!u_isUWhiteSpace(after(tag, a, &next))) break;
    a = next;
  }
  while (b > a) {
    std::size_t prev = 0;
    if (!u_isUWhiteSpace(before(tag, b, &prev))) break;
    b = prev;
  }
  std::string_view trimmed = tag.substr(a, b - a);
  const std::string_view primary = trimmed.substr(0, trimmed.find_first_of("-_"));
  if (primary.size() != 2) return std::nullopt;
  std::string code(primary);
  for (auto& ch : code) {
    // Only ASCII letters are lower-cased. For example, " EN_us " gives "en".
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return hyphenation::lang_from_code(code);
}

}  // namespace tovana::renderer::segment
