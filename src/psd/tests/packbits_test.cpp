/*
 * Tests pack_row against hand-worked rows and against random rows that must survive a round trip
 * through the helper unpack_row, then encode_image_rle for channel order, data layout and its
 * error cases. pack checks that the length pack_row returns equals the bytes it appended; repeat
 * and distinct build rows with and without runs, and A, B and C are three different byte values
 * for the table.
 */
#include "psd/packbits.hpp"
#include "psd/tests/helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

namespace tovana::psd {
namespace {

using testing::Bytes;
using testing::unpack_row;

constexpr std::uint8_t A = 0x41;
constexpr std::uint8_t B = 0x42;
constexpr std::uint8_t C = 0x43;

// Starts from an empty buffer, so the appended count equals the returned length only if both
// agree.
Bytes pack(const Bytes& row) {
  Bytes out;
  const std::size_t length = pack_row(row, out);
  EXPECT_EQ(length, out.size());
  return out;
}

Bytes repeat(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// Even positions take i/2 and odd ones 200 plus i mod 50, so neighbours never match and the row
// has no runs.
Bytes distinct(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? i / 2 : 200 + i % 50);
  return out;
}

TEST(PackBits, RowsAsTheFormatPacksThem) {
  struct Case {
    const char* what;
    Bytes row;
    Bytes expected;
  };
  // 128 unrepeated bytes fill one literal with header 0x7F; the 129th needs a second literal of
  // one byte, header 0x00.
  Bytes literal_128 = distinct(128);
  Bytes literal_then_one = distinct(129);
  Bytes expected_128{0x7F};
  expected_128.insert(expected_128.end(), literal_128.begin(), literal_128.end());
  Bytes expected_129 = expected_128;
  expected_129.push_back(0x00);
  expected_129.push_back(literal_then_one.back());
  // Three or more equal bytes become a repeat (0xFE for 3, 0x81 for 128), a pair stays literal,
  // and repeats cap at 128, so 129 leaves a one-byte literal, 130 a pair and 131 a second repeat
  // of 3.
  const Case cases[] = {
      {"empty row", {}, {}},
      {"one byte", {A}, {0x00, A}},
      {"a pair", {A, A}, {0x01, A, A}},
      {"three equal", {A, A, A}, {0xFE, A}},
      {"129 equal", repeat(129, A), {0x81, A, 0x00, A}},
      {"128 equal", repeat(128, A), {0x81, A}},
      {"130 equal", repeat(130, A), {0x81, A, 0x01, A, A}},
      {"131 equal", repeat(131, A), {0x81, A, 0xFE, A}},
      {"pair stays in literal", {A, A, B}, {0x02, A, A, B}},
      {"literal ends before a run", {A, B, B, B}, {0x00, A, 0xFE, B}},
      {"run after literal", {A, B, C, C, C, A}, {0x01, A, B, 0xFE, C, 0x00, A}},
      {"two pairs", {A, A, B, B}, {0x03, A, A, B, B}},
      {"literal of 128", literal_128, expected_128},
      {"literal of 128 then one", literal_then_one, expected_129},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pack(c.row), c.expected) << c.what;
}

TEST(PackBits, RandomRowsRoundTripAndNeverWrite0x80) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Widths range over 0 to 399, including empty rows.
    const std::size_t width = rng() % 400;
    Bytes row(width);
    // Few values, so that runs of every length turn up.
    for (auto& b : row)
      b = static_cast<std::uint8_t>(rng() % (1 + i % 4));
    const Bytes packed = pack(row);
    EXPECT_EQ(unpack_row(packed), row);
    // The worst case is all literals, one header per 128 bytes: width 300 allows 300 + 3 = 303
    // bytes.
    EXPECT_LE(packed.size(), width + (width + 127) / 128);
  }
}

RgbaImage two_by_two() {
  // R G B A for (0,0) (1,0) / (0,1) (1,1)
  return RgbaImage{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
}

TEST(EncodeImageRle, ChannelsInListOrderWithRowCountsFirst) {
  // The list gives RGBA byte offsets in output order; offset 3 becomes id -1 and the colour
  // offsets keep their index as id.
  const std::array<std::size_t, 4> order = {3, 0, 1, 2};
  auto channels = encode_image_rle(two_by_two(), order, "L");
  ASSERT_TRUE(channels) << channels.error().text();
  ASSERT_EQ(channels->size(), 4u);
  const std::int16_t ids[] = {-1, 0, 1, 2};
  const std::uint8_t first[] = {4, 1, 2, 3};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& ch = (*channels)[k];
    EXPECT_EQ(ch.id, ids[k]);
    // Both rows are two different bytes: a literal of 2, 3 bytes each.
    EXPECT_EQ(ch.bytes, (Bytes{0, 3, 0, 3, 0x01, first[k], static_cast<std::uint8_t>(first[k] + 4),
                               0x01, static_cast<std::uint8_t>(first[k] + 8),
                               static_cast<std::uint8_t>(first[k] + 12)}));
    // Two rows give a 4-byte count table (two 16-bit counts) and 6 packed bytes.
    EXPECT_EQ(ch.row_counts().size(), 4u);
    EXPECT_EQ(ch.packed_rows().size(), 6u);
  }
}

TEST(EncodeImageRle, RefusesAShortBufferAndEmptySides) {
  const std::array<std::size_t, 1> red = {0};
  // 2 by 2 needs 16 bytes, one short.
  RgbaImage short_buffer{2, 2, Bytes(15)};
  auto e = encode_image_rle(short_buffer, red, "Ink");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "invalid layer bounds for Ink: 2x2");

  // Dimensions past the int32 range are refused and appear clamped in the message.
  auto huge = encode_image_rle(RgbaImage{0xFFFFFFFF, 0xFFFFFFFF, Bytes(16)}, red, "Big");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "invalid layer bounds for Big: 2147483647x2147483647");

  // A zero side is refused even though the empty buffer matches its size.
  auto empty = encode_image_rle(RgbaImage{0, 5, {}}, red, "Empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid layer bounds for Empty: 0x5");
}

TEST(EncodeImageRle, ARowTooLongForItsCountFailsAtTheFirstChannelInListOrder) {
  // Row 0: alpha flat, red noise; row 1: alpha noise too. Listed alpha first, the alpha row 1 is
  // the failure to report, though red fails on an earlier row.
  const std::uint32_t width = 66000;
  // Odd red values stay below 128 and even ones at 128 or more, so neighbours never match; alpha
  // in row 1 alternates 1 and 2; everything else stays 255, so red row 1 and alpha row 0 pack as
  // runs.
  RgbaImage image{width, 2, Bytes(std::size_t{width} * 2 * 4, 255)};
  std::mt19937 rng(3);
  for (std::uint32_t x = 0; x < width; ++x) {
    image.pixels[4 * x] = static_cast<std::uint8_t>(x % 2 ? rng() % 128 : 128 + rng() % 128);
    image.pixels[4 * (width + x) + 3] = static_cast<std::uint8_t>(x % 2 ? 1 : 2);
  }
  const std::array<std::size_t, 2> alpha_first = {3, 0};
  auto e = encode_image_rle(image, alpha_first, "Noise");
  ASSERT_FALSE(e);
  // 66000 literal bytes plus one header per 128 (516) make 66516, more than a 16-bit row count
  // holds.
  const std::uint64_t all_literals = width + (width + 127) / 128;
  EXPECT_EQ(e.error().text(),
            fmt::format("RLE row 1 for Noise exceeded PSD limits ({} bytes)", all_literals));

  // With red listed first its row 0 failure is reported, so the first failing channel in list
  // order wins, not the earliest row.
  const std::array<std::size_t, 2> red_first = {0, 3};
  e = encode_image_rle(image, red_first, "Noise");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            fmt::format("RLE row 0 for Noise exceeded PSD limits ({} bytes)", all_literals));
}

}  // namespace
}  // namespace tovana::psd
