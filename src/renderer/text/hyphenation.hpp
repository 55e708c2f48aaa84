#pragma once
// Hyphenation by Liang's patterns. The pattern texts are those that the TeX hyphenation packages
// install (the hyph-utf8 plain-text files, see kPatternDir); each language's patterns are read
// once per process, on the first word that needs them. A language whose files are missing or
// unreadable hyphenates nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovana::renderer::hyphenation {

// The languages that can be hyphenated, by index. kNone is the stored form of "no language".
enum class Lang : std::uint8_t {
  Afrikaans,
  Albanian,
  Assamese,
  Belarusian,
  Bengali,
  Bulgarian,
  Catalan,
  Croatian,
  Czech,
  Danish,
  Dutch,
  English,
  Estonian,
  Finnish,
  French,
  Galician,
  Georgian,
  German,
  Greek,
  Gujarati,
  Hindi,
  Hungarian,
  Icelandic,
  Italian,
  Kannada,
  Kurmanji,
  Latin,
  Lithuanian,
  Malayalam,
  Marathi,
  Mongolian,
  Norwegian,
  Oriya,
  Panjabi,
  Polish,
  Portuguese,
  Russian,
  Sanskrit,
  Serbian,
  Slovak,
  Slovenian,
  Spanish,
  Swedish,
  Tamil,
  Telugu,
  Turkish,
  Turkmen,
  Ukrainian,
};
inline constexpr std::uint8_t kLangCount = 48;
inline constexpr std::uint8_t kNone = kLangCount;

struct LangInfo {
  Lang lang;
  std::string_view name;
  std::array<std::string_view, 3> codes;  // ISO 639-1; unused slots empty
  std::uint8_t left_min;
  std::uint8_t right_min;
  // hyph-utf8 file stems ("en-us" for hyph-en-us.pat.txt); empty when no package has patterns.
  std::array<std::string_view, 2> files;
};

// The 48 rows, in index order.
const std::array<LangInfo, kLangCount>& languages();
const LangInfo& info(Lang lang);

// The language whose codes column holds this two-letter lower-case code.
std::optional<Lang> lang_from_code(std::string_view code);

// Where the TeX hyphenation packages put their pattern texts.
inline constexpr std::string_view kPatternDir =
    "/usr/share/texlive/texmf-dist/tex/generic/hyph-utf8/patterns/txt";

// Liang's patterns with their exceptions.
class Patterns {
 public:
  // Reads patterns from text: white-space separated, each letters with optional digits between
  // them, "." marking a word edge. Exceptions are words with "-" at their break points.
  void add_patterns(std::string_view text);
  void add_exceptions(std::string_view text);
  bool empty() const { return patterns_.empty() && exceptions_.empty(); }

  // The break points of a word (its UTF-8 text), as character counts from its start, ascending,
  // each with at least left characters before it and right after it. Letters are compared
  // lower-cased.
  std::vector<std::size_t> points(std::string_view word, std::size_t left, std::size_t right) const;

 private:
  // Letters of a pattern -> its values, one per gap from before its first letter to after its last.
  std::unordered_map<std::u32string, std::vector<std::uint8_t>> patterns_;
  // Lower-cased word -> its break points.
  std::unordered_map<std::u32string, std::vector<std::size_t>> exceptions_;
  std::size_t max_len_ = 0;
};

// The process-wide patterns of a language, read from kPatternDir on first use; empty when the
// language has no pattern files or they could not be read.
const Patterns& patterns_for(Lang lang);

// The syllables of a word (its UTF-8 text) as byte lengths in order; one syllable (the whole word)
// when it has no break points.
std::vector<std::size_t> syllables(const Patterns& patterns, std::string_view word,
                                   std::size_t left, std::size_t right);

}  // namespace tovana::renderer::hyphenation
