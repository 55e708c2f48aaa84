// Project names in messages: the quoted form escapes by character, not by byte, so a name with a
// C1 control or a direction mark inside cannot hide or reorder part of the message.

#include "app/library/project_library.hpp"
#include "base/quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::app {
namespace {

TEST(QuotedName, AMissingProjectNamedWithAControlShowsItEscaped) {
  EXPECT_EQ(project_missing("a\u0085b").display(), "project \"a\\u{85}b\" does not exist");
  EXPECT_EQ(project_missing("Café 第1巻").display(), "project \"Café 第1巻\" does not exist");
}

TEST(QuotedName, EscapesByCodePoint) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      // C1 controls are two bytes in UTF-8; neither byte is a character of its own.
      {"\u0080\u009f", "\"\\u{80}\\u{9f}\""},
      // Invisible separators and direction controls.
      {"x\u2028y\u202ez\u2066\ufeff", "\"x\\u{2028}y\\u{202e}z\\u{2066}\\u{feff}\""},
      // Letters and symbols beyond ASCII stay as they are, whatever their bytes look like.
      {"\u00a0\u00e9\u0100\U0001F600", "\"\u00a0\u00e9\u0100\U0001F600\""},
      // Bytes that are no UTF-8: a stray continuation, a truncated sequence, an overlong
      // encoding and a surrogate, each byte on its own.
      {"\x80", "\"\\x80\""},
      {"a\xe3\x81", "\"a\\xe3\\x81\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace tovana::app
