#pragma once
// The character rules of shaped segments that need no font: the fullwidth marks of Chinese and
// Japanese text, the characters that vertical text is shaped with, and the cost of ending a line
// inside a balloon after a given position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer::layout {

// "!" and "?" and everything that normalises (NFKC) to exactly one of them give U+FF01 and U+FF1F.
std::optional<char32_t> cjk_emphasis_mark(char32_t c);

// A stretch with its characters replaced, and for every byte of the copy the offset within the
// stretch of the character it replaces.
struct SubstitutedText {
  std::string text;
  std::vector<std::uint32_t> source;
};

// The copy a stretch is shaped with in vertical text (fullwidth Latin letters, digits and "%",
// vertical presentation forms of dashes and leaders) or with the Chinese and Japanese marks; none
// when no character changes, so that the stretch itself is shaped.
std::optional<SubstitutedText> substitute_characters(std::string_view stretch, bool vertical,
                                                     bool cjk_marks);

// The offset of the end of text with its trailing Unicode white space removed.
std::size_t trim_trailing_white_space(std::string_view text);

// The cost of breaking a balloon line at next (a break position in text): nothing after a
// sentence, 20 after a clause mark, 40 before a conjunction, 300 after an article or
// preposition, else 100.
float break_penalty(std::string_view text, std::size_t next);

}  // namespace tovana::renderer::layout
