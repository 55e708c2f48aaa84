#include "renderer/text/break_marks.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer::layout {
namespace {

TEST(CjkEmphasisMark, AsciiAndFullwidthMarks) {
  EXPECT_EQ(cjk_emphasis_mark(U'!'), U'\uFF01');
  EXPECT_EQ(cjk_emphasis_mark(U'\uFF01'), U'\uFF01');
  EXPECT_EQ(cjk_emphasis_mark(U'?'), U'\uFF1F');
  EXPECT_EQ(cjk_emphasis_mark(U'\uFF1F'), U'\uFF1F');
  EXPECT_EQ(cjk_emphasis_mark(U'\uFE57'), U'\uFF01');  // small exclamation mark
  // U+203C normalises to two characters.
  EXPECT_EQ(cjk_emphasis_mark(U'\u203C'), std::nullopt);
  EXPECT_EQ(cjk_emphasis_mark(U'.'), std::nullopt);
  EXPECT_EQ(cjk_emphasis_mark(U'\u3002'), std::nullopt);
}

TEST(SubstituteCharacters, VerticalText) {
  auto s = substitute_characters("A1%", true, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\uFF21\uFF11\uFF05");
  EXPECT_EQ(s->source, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2}));

  s = substitute_characters("\u3042\u2026", true, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\u3042\uFE19");
  EXPECT_EQ(s->source, (std::vector<std::uint32_t>{0, 0, 0, 3, 3, 3}));

  s = substitute_characters("\u2013\u2014\u2015\u2025z", true, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\uFE32\uFE31\uFE31\uFE30\uFF5A");
  // The marks stay as they are in vertical text unless the marks are asked for.
  EXPECT_FALSE(substitute_characters("\u3042!", true, false));
  s = substitute_characters("\u3042!", true, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\u3042\uFF01");
}

TEST(SubstituteCharacters, HorizontalText) {
  EXPECT_FALSE(substitute_characters("A1% \u2026!", false, false));
  EXPECT_FALSE(substitute_characters("A1% \u2026", false, true));
  const auto s = substitute_characters("\u3042!?", false, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "\u3042\uFF01\uFF1F");
  EXPECT_EQ(s->source, (std::vector<std::uint32_t>{0, 0, 0, 3, 3, 3, 4, 4, 4}));
}

TEST(BreakPenalty, Rules) {
  struct Case {
    std::string_view text;
    std::size_t next;
    float penalty;
  };
  const Case cases[] = {
      {"into the house", 9, 300},                             // before ends with "the"
      {"Well, then", 6, 20},                                  // a comma
      {"Stop. Go", 6, 0},                                     // a full stop
      {"Wait\u2026 no", 8, 0},                                // an ellipsis
      {"cats and dogs", 5, 40},                               // after starts with "and"
      {"cats AND dogs", 5, 40},    {"cats android", 5, 100},  // "android" is no conjunction
      {"room 101 is", 9, 100},  // digits: no letters after the last non-letter
      {"big house", 4, 100},       {"ON the", 3, 300},  // lower-cased
      {"\u00FCber alles", 6, 100},                      // the letters after the ü are "ber"
      {"x \u2014 y", 6, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(break_penalty(c.text, c.next), c.penalty);
  }
  EXPECT_EQ(trim_trailing_white_space("ab \u3000\n"), 2u);
  EXPECT_EQ(trim_trailing_white_space("   "), 0u);
}

}  // namespace
}  // namespace tovana::renderer::layout
