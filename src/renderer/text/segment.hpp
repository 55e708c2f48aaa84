#pragma once
// Where a text may be broken into lines. LineBreaker cuts a text into the pieces between
// consecutive break opportunities (Unicode line segmentation, keep-all for Korean, dictionary
// words kept whole in Chinese) and, with a hyphenation language, cuts long words further at their
// hyphenation points. Offsets are bytes into the UTF-8 text.

#include "renderer/text/hyphenation.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovana::renderer::segment {

using HyphenationLang = hyphenation::Lang;

struct LineBreakOpportunity {
  std::size_t offset = 0;
  // The character before offset is a hard line break (Line_Break BK, CR, LF or NL).
  bool mandatory = false;
};

struct LineSegment {
  std::size_t start = 0;
  // Where the segment's text ends: before the trailing line-break characters when a hard break
  // follows, else next (trailing spaces belong to the segment).
  std::size_t end = 0;
  std::size_t next = 0;  // where the next segment begins
  bool mandatory = false;
  // Ends at a hyphenation point inside a word: a line ending here shows a hyphen.
  bool hyphen = false;

  friend bool operator==(const LineSegment&, const LineSegment&) = default;
};

class LineBreaker {
 public:
  // Hyphenation off until set_hyphenation.
  LineBreaker() = default;

  // Hyphenate words of at least min_word_length characters, with at least left characters before
  // the first point and right after the last.
  void set_hyphenation(HyphenationLang lang, std::size_t min_word_length, std::size_t left,
                       std::size_t right);
  std::optional<HyphenationLang> hyphenation_lang() const;

  // The segments of the whole text, in text order; none for an empty text.
  std::vector<LineSegment> line_segments(std::string_view text) const;
  // The segment itself, or the pieces of its word cut at its hyphenation points.
  std::vector<LineSegment> hyphenated_segments(std::string_view text,
                                               const LineSegment& segment) const;

  // The break opportunities of the text before hyphenation, from offset 0 to the end.
  std::vector<LineBreakOpportunity> opportunities(std::string_view text) const;

 private:
  std::size_t min_word_length_ = 0;
  std::size_t left_min_ = 0;
  std::size_t right_min_ = 0;
  std::uint8_t lang_ = hyphenation::kNone;
};

// end moved back over the trailing LF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR
// characters of [start, end); vertical tab and form feed stay.
std::size_t trim_mandatory_break_suffix(std::string_view text, std::size_t start, std::size_t end);

// The hyphenation language of a language tag: its primary subtag, trimmed and lower-cased, looked
// up among the two-letter codes. "pt-BR" is Portuguese, "EN_us" English; "zh-Hant", "eng" and ""
// have none.
std::optional<HyphenationLang> hyphenation_lang_from_tag(std::string_view tag);

}  // namespace tovana::renderer::segment
