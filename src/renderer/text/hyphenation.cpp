/*
 * Hyphenates words by Liang's method. A table maps each language to its codes, minimum letter
 * counts and pattern file stems. patterns_for reads a language's pattern and exception files once
 * into a Patterns. points matches every substring of the edge-dotted, lower-cased word against the
 * patterns and keeps the odd gap values as break points. syllables turns those character positions
 * into UTF-8 byte lengths.
 */
#include "renderer/text/hyphenation.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tovana::renderer::hyphenation {
namespace {

// Far above the largest pattern file shipped (about 1 MiB); anything bigger is not a pattern file.
constexpr std::uintmax_t kMaxPatternFile = 8u << 20;
// Longer words are left whole: no language has words this long, and the cost grows with the square.
constexpr std::size_t kMaxWord = 256;

// Rows must stay in Lang enum order, since info and patterns_for index this table by the enum
// value. Columns: language, name, codes, left and right minimum, file stems.
constexpr std::array<LangInfo, kLangCount> kLanguages{{
    {Lang::Afrikaans, "Afrikaans", {"af"}, 1, 2, {"af"}},
    {Lang::Albanian, "Albanian", {"sq"}, 2, 2, {}},
    {Lang::Assamese, "Assamese", {"as"}, 2, 2, {"as"}},
    {Lang::Belarusian, "Belarusian", {"be"}, 2, 2, {"be"}},
    {Lang::Bengali, "Bengali", {"bn"}, 2, 2, {"bn"}},
    {Lang::Bulgarian, "Bulgarian", {"bg"}, 2, 2, {"bg"}},
    {Lang::Catalan, "Catalan", {"ca"}, 2, 2, {"ca"}},
    {Lang::Croatian, "Croatian", {"hr"}, 2, 2, {"hr"}},
    {Lang::Czech, "Czech", {"cs"}, 2, 2, {"cs"}},
    {Lang::Danish, "Danish", {"da"}, 2, 2, {"da"}},
    {Lang::Dutch, "Dutch", {"nl"}, 2, 2, {"nl"}},
    {Lang::English, "English", {"en"}, 2, 3, {"en-us"}},
    {Lang::Estonian, "Estonian", {"et"}, 2, 3, {"et"}},
    {Lang::Finnish, "Finnish", {"fi"}, 2, 2, {"fi"}},
    {Lang::French, "French", {"fr"}, 2, 2, {"fr"}},
    {Lang::Galician, "Galician", {"gl"}, 2, 2, {"gl"}},
    {Lang::Georgian, "Georgian", {"ka"}, 1, 2, {"ka"}},
    {Lang::German, "German", {"de"}, 2, 2, {"de-1996"}},
    {Lang::Greek, "Greek", {"el"}, 1, 1, {"el-monoton"}},
    {Lang::Gujarati, "Gujarati", {"gu"}, 2, 2, {"gu"}},
    {Lang::Hindi, "Hindi", {"hi"}, 2, 2, {"hi"}},
    {Lang::Hungarian, "Hungarian", {"hu"}, 2, 2, {"hu"}},
    {Lang::Icelandic, "Icelandic", {"is"}, 2, 2, {"is"}},
    {Lang::Italian, "Italian", {"it"}, 2, 2, {"it"}},
    {Lang::Kannada, "Kannada", {"kn"}, 2, 2, {"kn"}},
    {Lang::Kurmanji, "Kurmanji", {"ku"}, 2, 2, {"kmr"}},
    {Lang::Latin, "Latin", {"la"}, 2, 2, {"la"}},
    {Lang::Lithuanian, "Lithuanian", {"lt"}, 2, 2, {"lt"}},
    {Lang::Malayalam, "Malayalam", {"ml"}, 2, 2, {"ml"}},
    {Lang::Marathi, "Marathi", {"mr"}, 2, 2, {"mr"}},
    {Lang::Mongolian, "Mongolian", {"mn"}, 2, 2, {"mn-cyrl"}},
    {Lang::Norwegian, "Norwegian", {"nb", "nn", "no"}, 2, 2, {"nb"}},
    {Lang::Oriya, "Oriya", {"or"}, 2, 2, {"or"}},
    {Lang::Panjabi, "Panjabi", {"pa"}, 2, 2, {"pa"}},
    {Lang::Polish, "Polish", {"pl"}, 2, 2, {"pl"}},
    {Lang::Portuguese, "Portuguese", {"pt"}, 2, 3, {"pt"}},
    {Lang::Russian, "Russian", {"ru"}, 2, 2, {"ru"}},
    {Lang::Sanskrit, "Sanskrit", {"sa"}, 2, 2, {"sa"}},
    // Serbian is written in both alphabets; their patterns share no letters.
    {Lang::Serbian, "Serbian", {"sr"}, 2, 2, {"sr-cyrl", "sh-latn"}},
    {Lang::Slovak, "Slovak", {"sk"}, 2, 3, {"sk"}},
    {Lang::Slovenian, "Slovenian", {"sl"}, 2, 2, {"sl"}},
    {Lang::Spanish, "Spanish", {"es"}, 2, 2, {"es"}},
    {Lang::Swedish, "Swedish", {"sv"}, 2, 2, {"sv"}},
    {Lang::Tamil, "Tamil", {"ta"}, 2, 2, {"ta"}},
    {Lang::Telugu, "Telugu", {"te"}, 2, 2, {"te"}},
    {Lang::Turkish, "Turkish", {"tr"}, 2, 2, {"tr"}},
    {Lang::Turkmen, "Turkmen", {"tk"}, 2, 2, {"tk"}},
    {Lang::Ukrainian, "Ukrainian", {"uk"}, 2, 2, {"uk"}},
}};

// Decodes UTF-8, lower-casing when asked; ill-formed bytes become U+FFFD.
std::u32string decode(std::string_view text, bool lower, std::vector<std::size_t>* offsets) {
  std::u32string out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    // offsets receives the byte offset where each code point starts, plus the text size at the
    // end, so n code points give n + 1 offsets.
    if (offsets) offsets->push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    out.push_back(static_cast<char32_t>(lower ? u_tolower(c) : c));
  }
  if (offsets) offsets->push_back(text.size());
  return out;
}

// False when the file is missing, its size can't be read, or it exceeds kMaxPatternFile.
bool read_capped(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPatternFile) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Shrinks to the bytes actually read, in case the file turned out shorter than its reported
  // size.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// Splits on ASCII white space and calls f for each token that does not begin with '%'.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])))
      ++j;
    if (j > i && text[i] != '%') f(text.substr(i, j - i));
    i = j;
  }
}

}  // namespace

const std::array<LangInfo, kLangCount>& languages() {
  return kLanguages;
}
const LangInfo& info(Lang lang) {
  return kLanguages[static_cast<std::size_t>(lang)];
}

// A linear scan over all rows; empty code slots are skipped, so an empty code matches no language.
std::optional<Lang> lang_from_code(std::string_view code) {
  for (const auto& row : kLanguages) {
    for (auto c : row.codes) {
      if (!c.empty() && c == code) return row.lang;
    }
  }
  return std::nullopt;
}

// Each digit sets the value of the gap before the next letter. Example: "a1b" gives letters "ab"
// with values {0, 1, 0}, and ".ab2" gives ".ab" with {0, 0, 0, 2}. '.' is kept as a letter, so it
// matches the dots that points puts at the word's edges. A repeated letter sequence keeps the last
// values read.
void Patterns::add_patterns(std::string_view text) {
  for_each_token(text, [&](std::string_view token) {
    const std::u32string chars = decode(token, false, nullptr);
    std::u32string letters;
    std::vector<std::uint8_t> values{0};
    for (char32_t c : chars) {
      if (c >= U'0' && c <= U'9') {
        values.back() = static_cast<std::uint8_t>(c - U'0');
      } else {
        letters.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        values.push_back(0);
      }
    }
    // A token of digits only has no letters and adds nothing.
    if (letters.empty()) return;
    max_len_ = std::max(max_len_, letters.size());
    patterns_[std::move(letters)] = std::move(values);
  });
}

// Example: "hy-phen" gives "hyphen" with break point {2}; a '-' before any letter is ignored. The
// letters are lower-cased on decoding, like the words looked up later.
void Patterns::add_exceptions(std::string_view text) {
  for_each_token(text, [&](std::string_view token) {
    const std::u32string chars = decode(token, true, nullptr);
    std::u32string letters;
    std::vector<std::size_t> points;
    for (char32_t c : chars) {
      if (c == U'-') {
        if (!letters.empty()) points.push_back(letters.size());
      } else {
        letters.push_back(c);
      }
    }
    if (!letters.empty()) exceptions_[std::move(letters)] = std::move(points);
  });
}

std::vector<std::size_t> Patterns::points(std::string_view word, std::size_t left,
                                          std::size_t right) const {
  std::vector<std::size_t> out;
  const std::u32string lower = decode(word, true, nullptr);
  const std::size_t n = lower.size();
  // n counts code points, not bytes. Words shorter than 2 have no inner gap.
  if (n < 2 || n > kMaxWord) return out;
  // Example: n = 6, left 2, right 3 allows only p = 2 and 3. Raising left to at least 1 keeps a
  // break out of the spot before the first letter.
  const auto allowed = [&](std::size_t p) {
    return p >= std::max<std::size_t>(left, 1) && p + right <= n && p < n;
  };

  // An exception replaces the patterns entirely; only the left and right limits still apply to its
  // points.
  if (auto it = exceptions_.find(lower); it != exceptions_.end()) {
    for (auto p : it->second) {
      if (allowed(p)) out.push_back(p);
    }
    return out;
  }

  // Example: "ab" becomes ".ab.", so patterns starting or ending with '.' match only at the word's
  // edges.
  std::u32string dotted;
  dotted.reserve(n + 2);
  dotted.push_back(U'.');
  dotted += lower;
  dotted.push_back(U'.');
  // gaps[j] is the value of the gap before dotted character j; the extra slot is the gap after the
  // last one.
  std::vector<std::uint8_t> gaps(dotted.size() + 1, 0);
  std::u32string key;
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    // Only lengths up to the longest pattern can match, which bounds the lookups at each start
    // position.
    const std::size_t longest = std::min(max_len_, dotted.size() - i);
    for (std::size_t len = 1; len <= longest; ++len) {
      key.assign(dotted, i, len);
      auto it = patterns_.find(key);
      if (it == patterns_.end()) continue;
      // A pattern of L letters has L + 1 values, so i + k reaches at most dotted.size(), the last
      // slot of gaps. Where patterns overlap, the highest value wins.
      for (std::size_t k = 0; k < it->second.size(); ++k) {
        gaps[i + k] = std::max(gaps[i + k], it->second[k]);
      }
    }
  }
  // The gap after p letters of the word is the gap after p + 1 characters of the dotted word.
  for (std::size_t p = 1; p < n; ++p) {
    // An odd value allows a break there; an even one, 0 included, forbids it.
    if (gaps[p + 1] % 2 == 1 && allowed(p)) out.push_back(p);
  }
  return out;
}

const Patterns& patterns_for(Lang lang) {
  struct Cache {
    std::array<std::once_flag, kLangCount> once;
    std::array<Patterns, kLangCount> patterns;
  };
  // Per-language once flags make concurrent first callers wait for a single load; the returned
  // reference stays valid for the whole process.
  static Cache cache;
  // lang must be a real language below kLangCount; kNone would index past both arrays.
  const auto index = static_cast<std::size_t>(lang);
  std::call_once(cache.once[index], [&] {
    Patterns& p = cache.patterns[index];
    const std::filesystem::path dir(kPatternDir);
    // Each stem (Serbian has two) adds its files to the same Patterns; a file that can't be read
    // is skipped.
    for (auto stem : kLanguages[index].files) {
      if (stem.empty()) continue;
      std::string text;
      const std::string base = "hyph-" + std::string(stem);
      if (read_capped(dir / (base + ".pat.txt"), text)) p.add_patterns(text);
      if (read_capped(dir / (base + ".hyp.txt"), text)) p.add_exceptions(text);
    }
  });
  return cache.patterns[index];
}

std::vector<std::size_t> syllables(const Patterns& patterns, std::string_view word,
                                   std::size_t left, std::size_t right) {
  std::vector<std::size_t> offsets;
  // The offsets come from the text as written; points counts the same code points after
  // lower-casing, so each point indexes this table. Example: "hyphen" with point {2} gives {2, 4}.
  decode(word, false, &offsets);
  std::vector<std::size_t> out;
  std::size_t prev = 0;
  for (std::size_t p : patterns.points(word, left, right)) {
    out.push_back(offsets[p] - offsets[prev]);
    prev = p;
  }
  // The last syllable runs to the end, so the lengths always add up to word.size(). An empty word
  // gives one syllable of length 0.
  out.push_back(word.size() - offsets[prev]);
  return out;
}

}  // namespace tovana::renderer::hyphenation
