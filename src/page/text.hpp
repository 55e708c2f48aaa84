#pragma once
// Text rules of lettering and of the reading request.

#include <string>
#include <string_view>

namespace tovana::page::text {

// The translation upper-cased (Unicode default full mapping, so "ß" becomes "SS") when the target
// language is lettered in capitals: en, es-419, pt-BR, fr, it, de, id, and the regional forms of
// those without a region of their own (en-US, fr-CA; not es-ES or pt-PT). Tags compare byte for
// byte. Any other tag returns the text unchanged.
std::string lettered_case(std::string_view tag, std::string_view text);

// The source-language tag that the reading request understands: "ko", "en", "zh-Hans" and
// "zh-Hant" as themselves, anything else as "ja".
std::string_view source_language(std::string_view tag);

}  // namespace tovana::page::text
