/*
 * Applies language rules to text: capitals for lettering in some target languages, and the source
 * tag passed to the reading request.
 */
#include "page/text.hpp"

#include "base/panic.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <limits>

namespace tovana::page::text {
namespace {

constexpr std::array<std::string_view, 7> kCapitalised = {"en", "es-419", "pt-BR", "fr",
                                                          "it", "de",     "id"};

// "en-US" matches through "en": the entry has no dash, the tag is longer, shares the prefix and
// has a dash after it; "es-ES" does not, as "es-419" matches only exactly.
bool capitalised(std::string_view tag) {
  for (std::string_view entry : kCapitalised) {
    if (tag == entry) return true;
    if (entry.find('-') == std::string_view::npos && tag.size() > entry.size() &&
        tag.substr(0, entry.size()) == entry && tag[entry.size()] == '-')
      return true;
  }
  return false;
}

}  // namespace

std::string lettered_case(std::string_view tag, std::string_view text) {
  if (!capitalised(tag)) return std::string(text);
  // ICU takes the length as a 32-bit signed int.
  TOVANA_ASSERT(text.size() <= std::size_t(std::numeric_limits<std::int32_t>::max()));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view source_language(std::string_view tag) {
  for (std::string_view keep : {"ko", "en", "zh-Hans", "zh-Hant"})
    if (tag == keep) return keep;
  return "ja";
}

}  // namespace tovana::page::text
