// Decoding UTF-8 one code point at a time, and trimming white space, on well-formed and broken text.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::base {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesBrokenOnes) {
  struct Case {
    std::string text;
    std::optional<std::pair<char32_t, std::size_t>> expected;
  };
  using P = std::pair<char32_t, std::size_t>;
  const Case cases[] = {
      {"A", P{U'A', 1}},
      {"\xC3\xA9", P{0xE9, 2}},
      {"\xE3\x80\x80", P{0x3000, 3}},
      {"\xF0\x9F\x98\x80", P{0x1F600, 4}},
      {"\x80", std::nullopt},              // a stray continuation byte
      {"\xE3\x80", std::nullopt},          // truncated
      {"\xC3" "A", std::nullopt},          // not followed by a continuation byte
      {"\xC0\xA0", std::nullopt},          // an overlong space
      {"\xE0\x80\xA0", std::nullopt},      // overlong in three bytes
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_decode(c.text, 0), c.expected) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8_decode_lossy(c.text, 0), c.expected.value_or(P{0xFFFD, 1}))
        << testing::PrintToString(c.text);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndNothingElse) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0\xE3\x80\x80name\xE2\x80\xAF\n"), "name");
  EXPECT_EQ(trim_white_space_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_white_space_end("  a b  "), "  a b");
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
  // A broken sequence is no white space, also at the end; an overlong space is not a space.
  EXPECT_EQ(trim_white_space(" a\x80 "), "a\x80");
  EXPECT_EQ(trim_white_space("\xC0\xA0" "a"), "\xC0\xA0" "a");
  // A zero-width space is a format character, not white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
}

}  // namespace
}  // namespace tovana::base
