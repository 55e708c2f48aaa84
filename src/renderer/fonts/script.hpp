#pragma once
// Questions about a whole text that are asked before shaping it: the direction and script to shape
// it with, and the scripts it holds (the fallback key of a font resolution). Script values are
// those of the Unicode Script property with their ISO 15924 short names.

#include <hb.h>
#include <unicode/uscript.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer::script {

struct DirectionAndScript {
  hb_direction_t direction = HB_DIRECTION_LTR;
  std::optional<hb_script_t> script;
};

// The shaper's script of a Script value: Hiragana, Katakana and Bopomofo shape as Han; the
// four-letter name converts with the shaper's rules (case, legacy names, Zzzz for non-letters).
std::optional<hb_script_t> shaper_script(UScriptCode script);

// Top-to-bottom when vertical; otherwise the level of the first bidi paragraph (left-to-right for
// an empty text). The script is that of the first character that is not Common or Inherited.
DirectionAndScript shaping_direction_for_text(std::string_view text, bool vertical);

// The ISO 15924 codes of the scripts in the text, in order of appearance, kana and Bopomofo folded
// into Hani, "Zsye" for emoji; never empty ("Latn" when nothing else is found).
std::vector<std::string> collection_scripts(std::string_view text);

// The Script value of a code point.
UScriptCode script_of(char32_t c);
bool is_neutral(UScriptCode script);

}  // namespace tovana::renderer::script
