#include "renderer/text/segment.hpp"

#include "renderer/text/chinese_words.hpp"
#include "renderer/text/hyphenation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::renderer::segment {
namespace {

struct Seg {
  std::size_t start, end, next;
  bool mandatory = false, hyphen = false;
};

std::vector<LineSegment> expect(std::initializer_list<Seg> segs) {
  std::vector<LineSegment> out;
  for (const auto& s : segs)
    out.push_back({s.start, s.end, s.next, s.mandatory, s.hyphen});
  return out;
}

std::vector<std::string> texts(std::string_view text, const std::vector<LineSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs)
    out.emplace_back(text.substr(s.start, s.next - s.start));
  return out;
}

std::vector<std::size_t> offsets(const LineBreaker& b, std::string_view text) {
  std::vector<std::size_t> out;
  for (auto o : b.opportunities(text))
    out.push_back(o.offset);
  return out;
}

bool has(const std::vector<std::size_t>& v, std::size_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

LineBreaker english() {
  LineBreaker b;
  b.set_hyphenation(HyphenationLang::English, 5, 2, 3);
  return b;
}

TEST(LineSegments, SpacesAndHardBreaks) {
  const LineBreaker b;
  EXPECT_TRUE(b.line_segments("").empty());
  EXPECT_EQ(b.line_segments("a b"), expect({{0, 2, 2}, {2, 3, 3}}));
  EXPECT_EQ(b.line_segments("a\nb"), expect({{0, 1, 2, true}, {2, 3, 3}}));
  EXPECT_EQ(b.line_segments("ab\r\n"), expect({{0, 2, 4, true}}));
  // A form feed is a hard break but not one of the characters trimmed from the end.
  EXPECT_EQ(b.line_segments("a\fb"), expect({{0, 2, 2, true}, {2, 3, 3}}));
  EXPECT_FALSE(b.opportunities("a b").front().mandatory);
}

TEST(LineSegments, TrimsOnlyLineEndCharacters) {
  EXPECT_EQ(trim_mandatory_break_suffix("ab\r\n", 0, 4), 2u);
  EXPECT_EQ(trim_mandatory_break_suffix("a\xE2\x80\xA8", 0, 4), 1u);  // U+2028
  EXPECT_EQ(trim_mandatory_break_suffix("a\xC2\x85", 0, 3), 1u);      // NEL
  EXPECT_EQ(trim_mandatory_break_suffix("a\v", 0, 2), 2u);
  EXPECT_EQ(trim_mandatory_break_suffix("\n\n", 1, 2), 1u);  // never before start
}

TEST(LineSegments, KoreanKeepsWordsWhole) {
  const LineBreaker b;
  const std::string ko = "한국어 텍스트입니다";  // 3 syllables, space, 6 syllables
  EXPECT_EQ(b.line_segments(ko), expect({{0, 10, 10}, {10, ko.size(), ko.size()}}));
  const std::string mixed = "안녕hello 세계";
  EXPECT_EQ(offsets(b, mixed), (std::vector<std::size_t>{0, 12, mixed.size()}));
}

TEST(LineSegments, ChineseKeepsDictionaryWords) {
  ASSERT_TRUE(chinese_words::available());
  const LineBreaker b;
  // 我们 今天 去 北京大学: three bytes a character.
  const std::string zh = "我们今天去北京大学";
  EXPECT_EQ(offsets(b, zh), (std::vector<std::size_t>{0, 6, 12, 15, 27}));
  // A hard break inside a word stays.
  const std::string split = "北京\n大学";
  EXPECT_EQ(offsets(b, split), (std::vector<std::size_t>{0, 7, 13}));
  EXPECT_TRUE(b.opportunities(split)[1].mandatory);

  // Japanese, and Chinese with a single kana, keep every Unicode opportunity.
  EXPECT_TRUE(has(offsets(b, "日本語を話します"), 3));
  EXPECT_TRUE(has(offsets(b, "北京大学の"), 3));
}

TEST(ChineseWords, UnknownStretchesGoToTheModel) {
  ASSERT_TRUE(chinese_words::available());
  // 杭研 is not in the dictionary: the model joins its two characters.
  const std::string zh = "他来到了网易杭研大厦";
  std::vector<std::string> got;
  for (const auto& w : chinese_words::words(zh))
    got.push_back(zh.substr(w.start, w.end - w.start));
  EXPECT_EQ(got, (std::vector<std::string>{"来到", "网易", "杭研", "大厦"}));
  EXPECT_TRUE(chinese_words::words("abc 123").empty());
}

TEST(Hyphenation, EnglishWordsAreCutWithTheirMinimums) {
  const LineBreaker b = english();
  const std::string text = "hyphenation ";
  const auto segs = b.line_segments(text);
  EXPECT_EQ(texts(text, segs), (std::vector<std::string>{"hy", "phen", "ation "}));
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_TRUE(segs[0].hyphen && segs[1].hyphen);
  EXPECT_FALSE(segs[2].hyphen);
  EXPECT_EQ(segs[0].end, segs[0].next);
  EXPECT_EQ(segs[2].end, text.size());

  // Lead and tail punctuation travel with the first and last pieces.
  const std::string quoted = "(hyphenation), ";
  EXPECT_EQ(texts(quoted, b.line_segments(quoted)),
            (std::vector<std::string>{"(hy", "phen", "ation), "}));
}

TEST(Hyphenation, WordsThatAreNeverCut) {
  const LineBreaker b = english();
  // The inner hyphen is U+2011, which the line segmenter does not break after.
  for (std::string text : {"word ", "hyphen's ",
                           "hyphen\xE2\x80\x91"
                           "ation ",
                           "hyphen2ation "}) {
    SCOPED_TRACE(text);
    for (const auto& s : b.line_segments(text))
      EXPECT_FALSE(s.hyphen);
  }
  // A segment followed by a hard break keeps its long word whole.
  const auto segs = b.line_segments("hyphenation\nx");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_TRUE(segs[0].mandatory);
  // Without a language nothing is cut.
  EXPECT_EQ(LineBreaker().line_segments("hyphenation").size(), 1u);
}

TEST(Hyphenation, LiangPatternsAndExceptions) {
  hyphenation::Patterns p;
  p.add_patterns(
      "a1b 3c 2bac \xC3\xA4"
      "1b");  // the last is ä1b
  p.add_exceptions("ta-ble");
  EXPECT_EQ(p.points("abab", 1, 1), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(p.points("ABAB", 1, 1), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(p.points("abab", 2, 1), (std::vector<std::size_t>{3}));
  EXPECT_EQ(p.points("abab", 1, 2), (std::vector<std::size_t>{1}));
  // The greater value wins, and an even one forbids the break.
  EXPECT_EQ(p.points("abac", 1, 1), (std::vector<std::size_t>{3}));
  EXPECT_EQ(p.points("Table", 1, 1), (std::vector<std::size_t>{2}));
  EXPECT_EQ(p.points("Table", 3, 1), (std::vector<std::size_t>{}));
  // Syllables are measured in bytes.
  EXPECT_EQ(hyphenation::syllables(p,
                                   "\xC3\x84"
                                   "BAB",
                                   1, 1),
            (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(hyphenation::syllables(p, "xyz", 1, 1), (std::vector<std::size_t>{3}));
}

TEST(Hyphenation, LanguageTable) {
  const auto& rows = hyphenation::languages();
  ASSERT_EQ(rows.size(), 48u);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(rows[i].lang), i);
  EXPECT_EQ(rows[11].name, "English");
  EXPECT_EQ(rows[11].right_min, 3);
  EXPECT_EQ(rows[18].left_min, 1);
  EXPECT_EQ(rows[18].right_min, 1);
  EXPECT_EQ(rows[47].name, "Ukrainian");

  // Every language the packages cover has patterns that cut a long word of its own.
  for (const auto& row : rows) {
    if (row.files[0].empty()) continue;
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(hyphenation::patterns_for(row.lang).empty());
  }
  EXPECT_TRUE(hyphenation::patterns_for(HyphenationLang::Albanian).empty());
  const auto de = hyphenation::syllables(hyphenation::patterns_for(HyphenationLang::German),
                                         "Silbentrennung", 2, 2);
  EXPECT_GT(de.size(), 2u);
}

TEST(Hyphenation, LanguageFromTag) {
  using L = HyphenationLang;
  const std::pair<const char*, std::optional<L>> cases[] = {
      {" De-AT ", L::German}, {"pt-BR", L::Portuguese},  {"EN_us", L::English},
      {"nb", L::Norwegian},   {"nn", L::Norwegian},      {"no", L::Norwegian},
      {"uk", L::Ukrainian},   {"zh-Hant", std::nullopt}, {"eng", std::nullopt},
      {"", std::nullopt},     {"  ", std::nullopt},      {"x", std::nullopt},
  };
  for (const auto& [tag, lang] : cases) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(hyphenation_lang_from_tag(tag), lang);
  }
}

}  // namespace
}  // namespace tovana::renderer::segment
