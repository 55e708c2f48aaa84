/*
 * Checks the text components: which language tags create accepts and refuses, the size and NUL
 * limits on authored text, the byte layouts of SourceText, Translation and TextRole, and which
 * error each validate() reports first when a value has more than one fault.
 */
#include "scene/components/text.hpp"

#include "helpers.hpp"

namespace tovana::scene {
namespace {

using namespace testing;

TEST(TextComponents, LanguageTags) {
  // Accepted tags keep their text and case. Sixty-three letters is the longest accepted, since 64
  // is refused below.
  for (const std::string& text : std::vector<std::string>{"ja", "en", "ja-JP", "zh-Hant", "JA-jp",
                                                          "en-us", std::string(63, 'a')}) {
    auto tag = LanguageTag::create(text);
    ASSERT_TRUE(tag) << text;
    EXPECT_EQ(tag->to_string(), text);
  }
  // Refused: empty, one letter, 64 letters, a hyphen at either end or doubled, an underscore, a
  // space and non-ASCII bytes. Each message repeats the input.
  for (const std::string& text : std::vector<std::string>{
           "", "j", std::string(64, 'a'), "-ja", "ja-", "ja--JP", "ja_JP", "ja JP", "j\xc3\xa4"}) {
    EXPECT_EQ(LanguageTag::create(text).error().message(), invalid("invalid language tag: " + text))
        << text;
  }
  // Tags compare by exact text, so tags that differ only in case are unequal.
  EXPECT_NE(LanguageTag::create("en").value(), LanguageTag::create("EN").value());
  EXPECT_EQ(read_error<LanguageTag>({2, 0}),
            deserialize("Invalid revision `2` for type `LanguageTag`"));
}

TEST(TextComponents, AuthoredTextLimits) {
  const std::string bad = invalid("text is too large or contains NUL");
  auto text = [](std::string s) { return Authored<std::string>{std::move(s), Origin::user()}; };
  EXPECT_EQ(message_of(validate_authored_text(text(""))), kOk);
  // kTextLimit bytes pass and one more fails, so the limit is inclusive.
  EXPECT_EQ(message_of(validate_authored_text(text(std::string(kTextLimit, 'x')))), kOk);
  EXPECT_EQ(message_of(validate_authored_text(text(std::string(kTextLimit + 1, 'x')))), bad);
  EXPECT_EQ(message_of(validate_authored_text(text(std::string("ab\0", 3)))), bad);
  // The text's origin is validated as well; its producer error is reported for an otherwise valid
  // text.
  EXPECT_EQ(message_of(validate_authored_text({"ok", bad_producer_origin()})),
            invalid("invalid producer: x-y"));
}

TEST(TextComponents, SourceTextAndTranslation) {
  SourceText source{{"Hi", Origin::user()}, std::nullopt};
  Bytes bytes = encoded(source);
  // No revision of its own: the text, its origin, then the absent language.
  EXPECT_EQ(bytes, (Bytes{2, 'H', 'i', 1, 0, 0}));
  EXPECT_EQ(read_bytes<SourceText>(bytes).value(), source);

  SourceText tagged{{"こんにちは", ocr_origin()}, LanguageTag::create("ja").value()};
  Translation translated{tagged.text, tagged.language};
  // With the same text and language, SourceText and Translation encode to identical bytes.
  EXPECT_EQ(encoded(tagged), encoded(translated));
  EXPECT_EQ(read_bytes<Translation>(encoded(translated)).value(), translated);

  // Both wrong: the source text reports its language, the translation its text.
  auto bad_tag = read_bytes<LanguageTag>({1, 1, 'x'}).value();
  SourceText bad_source{{std::string("\0", 1), Origin::user()}, bad_tag};
  Translation bad_translation{bad_source.text, bad_tag};
  EXPECT_EQ(message_of(bad_source.validate()), invalid("invalid language tag: x"));
  EXPECT_EQ(message_of(bad_translation.validate()), invalid("text is too large or contains NUL"));

  // A translation keeps its origin in its authored text, so restamping changes text.origin.
  EXPECT_TRUE(set_component_origin(translated, Origin::user()));
  EXPECT_TRUE(translated.text.origin.is_user());
  // The final byte is the language's option flag; 7 is refused.
  EXPECT_EQ(read_error<SourceText>({2, 'H', 'i', 1, 0, 7}), deserialize("Invalid option value 7"));
}

TEST(TextComponents, ContentAndRole) {
  TextContent content{ocr_origin()};
  EXPECT_EQ(read_bytes<TextContent>(encoded(content)).value(), content);
  EXPECT_EQ(read_error<TextContent>({2}),
            deserialize("Invalid revision `2` for type `TextContent`"));

  TextRole role{Origin::user(), "dev.tovana.text.bubble"};
  // Revision 1, the user origin's two bytes, the length 22 of dev.tovana.text.bubble, then its
  // text.
  EXPECT_EQ(encoded(role),
            (Bytes{1,   1,   0,   22,  'd', 'e', 'v', '.', 't', 'o', 'v', 'a', 'n',
                   'a', '.', 't', 'e', 'x', 't', '.', 'b', 'u', 'b', 'b', 'l', 'e'}));
  EXPECT_EQ(read_bytes<TextRole>(encoded(role)).value(), role);
  EXPECT_EQ(message_of(role.validate()), kOk);
  for (std::string text : {"bubble", "dev..bubble", "dev.bub ble", "dev.bubble!"}) {
    EXPECT_EQ(message_of(TextRole{Origin::user(), text}.validate()),
              invalid("invalid text role: " + text));
  }
  // The role x would fail on its own, yet the producer error is the one reported, so the origin is
  // checked before the role text.
  EXPECT_EQ(message_of(TextRole{bad_producer_origin(), "x"}.validate()),
            invalid("invalid producer: x-y"));
  EXPECT_EQ(read_error<TextRole>({3}), deserialize("Invalid revision `3` for type `TextRole`"));
}

}  // namespace
}  // namespace tovana::scene
