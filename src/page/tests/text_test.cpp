/*
 * Tests lettered_case, which upper-cases text for some language tags and leaves it as is for
 * others, and source_language, which maps a tag onto one of five fixed tags.
 */
#include "page/text.hpp"

#include <gtest/gtest.h>

namespace tovana::page::text {
namespace {

TEST(LetteredCase, CapitalisedTagsAndTheirRegions) {
  struct Case {
    const char* tag;
    bool upper;
  };
  // Matching is exact and case-sensitive: EN, the three-letter eng, a trailing underscore, an
  // extra subtag as in pt-BR-x and the empty tag all leave the text unchanged, as do es, es-ES, pt
  // and pt-PT, while the listed regions of those languages are capitalised.
  for (const Case& c : {Case{"en", true},
                        {"en-GB", true},
                        {"en-US", true},
                        {"pt-BR", true},
                        {"fr-CA", true},
                        {"de-AT", true},
                        {"es-419", true},
                        {"id", true},
                        {"EN", false},
                        {"es", false},
                        {"es-ES", false},
                        {"pt", false},
                        {"pt-PT", false},
                        {"pt-BR-x", false},
                        {"eng", false},
                        {"en_", false},
                        {"", false},
                        {"ja", false}}) {
    EXPECT_EQ(lettered_case(c.tag, "Hello there"), c.upper ? "HELLO THERE" : "Hello there")
        << c.tag;
  }
}

TEST(LetteredCase, FullMappingIsLocaleIndependent) {
  // Full case mapping can lengthen the text: ß becomes two letters.
  EXPECT_EQ(lettered_case("de", "straße"), "STRASSE");
  // The Turkish dotted capital would only come from a Turkish locale.
  EXPECT_EQ(lettered_case("en", "istanbul ﬁne ǆ"), "ISTANBUL FINE Ǆ");
  EXPECT_EQ(lettered_case("fr", "élève"), "ÉLÈVE");
}

TEST(SourceLanguage, FiveFixedTags) {
  EXPECT_EQ(source_language("ko"), "ko");
  EXPECT_EQ(source_language("en"), "en");
  EXPECT_EQ(source_language("zh-Hans"), "zh-Hans");
  EXPECT_EQ(source_language("zh-Hant"), "zh-Hant");
  // Any tag other than ko, en, zh-Hans and zh-Hant falls back to ja, including bare zh, upper-case
  // EN and the empty tag.
  EXPECT_EQ(source_language("zh"), "ja");
  EXPECT_EQ(source_language("ja"), "ja");
  EXPECT_EQ(source_language("EN"), "ja");
  EXPECT_EQ(source_language(""), "ja");
}

}  // namespace
}  // namespace tovana::page::text
