/*
 * Tests the PsdWriter primitives one at a time, comparing w.bytes() with the expected encoding.
 * The cases cover big-endian integers and doubles, and Pascal strings padded to a multiple,
 * limited to 255 characters and with "?" for non-ASCII. They also cover UTF-16 strings whose count
 * includes a closing zero, length-prefixed class ids, and pad_to.
 */
#include "psd/psd_writer.hpp"
#include "psd/tests/helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovana::psd {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::cat;

TEST(PsdWriter, NumbersAreBigEndian) {
  PsdWriter w;
  w.write_u8(0xAB);
  w.write_i8(-2);
  w.write_u16(0x1234);
  w.write_i16(-1);
  w.write_u32(0x89ABCDEF);
  w.write_i32(-2);
  // 1.5 is the IEEE 754 double 3FF8 0000 0000 0000, written most significant byte first like the
  // integers.
  w.write_f64(1.5);
  EXPECT_EQ(w.bytes(), (Bytes{0xAB, 0xFE, 0x12, 0x34, 0xFF, 0xFF, 0x89, 0xAB, 0xCD, 0xEF, 0xFF,
                              0xFF, 0xFF, 0xFE, 0x3F, 0xF8, 0,    0,    0,    0,    0,    0}));
}

TEST(PsdWriter, PascalStrings) {
  struct Case {
    std::string text;
    std::size_t padding;
    Bytes expected;
  };
  // The padding counts the length byte too: "" is 1 byte padded to 4, "abcd" is 5 bytes padded to
  // 8, and "ab" with padding 2 is 3 bytes padded to 4.
  const Case cases[] = {
      {"", 4, {0, 0, 0, 0}},
      {"abc", 4, {3, 'a', 'b', 'c'}},
      {"abcd", 4, cat({{4}, bytes_of("abcd"), {0, 0, 0}})},
      {"ab", 1, {2, 'a', 'b'}},
      {"ab", 2, {2, 'a', 'b', 0}},
      // One "?" for each character of 128 and above, however many bytes it takes in UTF-8.
      {"\xC3\x9C", 4, {0x01, 0x3F, 0x00, 0x00}},
      {"a\xF0\x9F\x98\x80"
       "b",
       4,
       {3, 'a', '?', 'b'}},
  };
  for (const auto& c : cases) {
    PsdWriter w;
    w.write_pascal_string(c.text, c.padding);
    EXPECT_EQ(w.bytes(), c.expected) << c.text << " padded to " << c.padding;
  }
}

TEST(PsdWriter, PascalStringStopsAt255Characters) {
  PsdWriter w;
  w.write_pascal_string(std::string(300, 'x'), 4);
  ASSERT_EQ(w.size(), 256u);  // 1 + 255 is already a multiple of 4
  EXPECT_EQ(w.bytes()[0], 255);
  EXPECT_EQ(w.bytes()[255], 'x');
}

TEST(PsdWriter, UnicodeStringsCountTheClosingZero) {
  struct Case {
    std::string text;
    Bytes expected;
  };
  const Case cases[] = {
      {"", {0, 0, 0, 1, 0, 0}},
      {"Ab", {0, 0, 0, 3, 0, 'A', 0, 'b', 0, 0}},
      {"\xC3\x9C", {0, 0, 0, 2, 0x00, 0xDC, 0, 0}},
      // U+1F600 as the surrogate pair D83D DE00.
      {"\xF0\x9F\x98\x80", {0, 0, 0, 3, 0xD8, 0x3D, 0xDE, 0x00, 0, 0}},
      // A malformed byte is read as U+FFFD.
      {"\xFF", {0, 0, 0, 2, 0xFF, 0xFD, 0, 0}},
  };
  for (const auto& c : cases) {
    PsdWriter w;
    // Every case succeeds, the malformed byte included, because bad UTF-8 is replaced rather than
    // refused.
    ASSERT_TRUE(w.write_unicode_string_with_padding(c.text));
    EXPECT_EQ(w.bytes(), c.expected) << c.text;
  }
}

TEST(PsdWriter, ClassIdsOfFourBytesHaveLengthZeroButReservedWords) {
  struct Case {
    std::string id;
    Bytes expected;
  };
  // A four-byte id is written with length 0, except warp, time, hold and list, which carry their
  // length 4 like ids of any other length.
  const Case cases[] = {
      {"TxLr", cat({{0, 0, 0, 0}, bytes_of("TxLr")})},
      {"Top ", cat({{0, 0, 0, 0}, bytes_of("Top ")})},
      {"warp", cat({{0, 0, 0, 4}, bytes_of("warp")})},
      {"time", cat({{0, 0, 0, 4}, bytes_of("time")})},
      {"hold", cat({{0, 0, 0, 4}, bytes_of("hold")})},
      {"list", cat({{0, 0, 0, 4}, bytes_of("list")})},
      {"bounds", cat({{0, 0, 0, 6}, bytes_of("bounds")})},
      {"Txt", cat({{0, 0, 0, 3}, bytes_of("Txt")})},
      {"warpPerspectiveOther", cat({{0, 0, 0, 20}, bytes_of("warpPerspectiveOther")})},
  };
  for (const auto& c : cases) {
    PsdWriter w;
    ASSERT_TRUE(w.write_ascii_or_class_id(c.id));
    EXPECT_EQ(w.bytes(), c.expected) << c.id;
  }
}

TEST(PsdWriter, PadsToAMultiple) {
  PsdWriter w;
  w.write_u8(1);
  w.pad_to(4);
  EXPECT_EQ(w.size(), 4u);
  // A second pad_to on a size that is already aligned adds nothing.
  w.pad_to(4);
  EXPECT_EQ(w.size(), 4u);
}

}  // namespace
}  // namespace tovana::psd
