/*
 * Checks hex text in both directions: output is lower case, input may be either case, the empty
 * string gives no bytes, and malformed text is refused.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace tovana::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x09, 0xAB, 0xFF}), "0009abff");
  EXPECT_EQ(parse_hex("0009abFF"), (Bytes{0x00, 0x09, 0xAB, 0xFF}));
  EXPECT_EQ(parse_hex(""), Bytes{});
  for (const char* bad : {"0", "abc", "0g", "-1", " 01", "0x01"}) {
    EXPECT_EQ(parse_hex(bad), std::nullopt) << bad;
  }
  std::array<std::uint8_t, 2> out{};
  // Six digits make three bytes, which do not fit the two-byte buffer, so the call fails.
  EXPECT_FALSE(parse_hex_into("abcdef", out));
  EXPECT_TRUE(parse_hex_into("ABcd", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
}

}  // namespace
}  // namespace tovana::base
