/*
 * Tests serialize on PsdDocument values by building a document from a solid composite plus layers,
 * serializing it, and checking either the raw bytes or the fields that read_file and block parse
 * back. The cases cover the file header and channel count, and how a composite with any
 * transparency gains an alpha plane and is flattened onto white. They also cover layer record
 * fields and names, the limits on canvas size, layer count and layer edges, and the order in which
 * short pixel buffers are reported.
 */
#include "psd/serialize.hpp"
#include "psd/tests/helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovana::psd {
namespace {

using testing::block;
using testing::Bytes;
using testing::bytes_of;
using testing::cat;
using testing::layer;
using testing::read_file;
using testing::solid;

// Every pixel of the composite is (10, 20, 30) at alpha 255, so with the default 3x2 each merged
// plane holds six equal bytes.
PsdDocument opaque_page(std::uint32_t width = 3, std::uint32_t height = 2) {
  PsdDocument doc;
  doc.composite = solid(width, height, 10, 20, 30, 255);
  return doc;
}

TEST(Serialize, OpaqueCompositeHasThreeChannelsAndAPositiveCount) {
  auto doc = opaque_page();
  doc.layers.push_back(layer("Ink", solid(2, 1, 1, 2, 3, 255), 1, 1));
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // After "8BPS" come version 1, six reserved zeros, 3 channels, height 2, width 3, depth 8 and
  // colour mode 3, which is 26 bytes in all.
  EXPECT_EQ(
      Bytes(bytes->begin(), bytes->begin() + 26),
      cat({bytes_of("8BPS"), {0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 8, 0, 3}}));
  const auto file = read_file(*bytes);
  // With an opaque composite the layer count is written positive; compare the -1 in the next test,
  // where the composite has alpha.
  EXPECT_EQ(file.layer_count, 1);
  ASSERT_EQ(file.merged.size(), 3u);
  EXPECT_EQ(file.merged[0], Bytes(6, 10));
  EXPECT_EQ(file.merged[1], Bytes(6, 20));
  EXPECT_EQ(file.merged[2], Bytes(6, 30));
}

TEST(Serialize, OnePixelOfAlpha254AddsAlphaAndBlendsTowardWhite) {
  auto doc = opaque_page();
  // Pixel (1, 1): 100, 0, 255 at alpha 254.
  auto& p = doc.composite.pixels;
  // The composite is RGBA with width 3, so pixel (1, 1) starts at byte (1 × 3 + 1) × 4 = 16.
  const std::size_t at = (1 * 3 + 1) * 4;
  p[at] = 100, p[at + 1] = 0, p[at + 2] = 255, p[at + 3] = 254;
  doc.layers.push_back(layer("Ink", solid(1, 1, 1, 2, 3, 255)));
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes);
  // Bytes 12 and 13 hold the channel count, which a single alpha below 255 raises from 3 to 4.
  EXPECT_EQ((*bytes)[12], 0);
  EXPECT_EQ((*bytes)[13], 4);
  const auto file = read_file(*bytes);
  EXPECT_EQ(file.layer_count, -1);
  ASSERT_EQ(file.merged.size(), 4u);
  // (255 − a) + ⌊(c·a + 128) / 255⌋
  EXPECT_EQ(file.merged[0][4], 1 + (100 * 254 + 128) / 255);
  EXPECT_EQ(file.merged[1][4], 1 + (0 + 128) / 255);
  EXPECT_EQ(file.merged[2][4], 1 + (255 * 254 + 128) / 255);
  EXPECT_EQ(file.merged[3][4], 254);
  EXPECT_EQ(file.merged[0][0], 10) << "opaque pixels keep their colour";
  EXPECT_EQ(file.merged[3][0], 255);
  // The caller's composite is left as it was.
  EXPECT_EQ(doc.composite.pixels[at], 100);
}

TEST(Serialize, BlendOverWhite) {
  // The first argument is the colour and the second the alpha: (0, 128) gives 127 + 0, and (255,
  // 128) gives 127 + 32768 / 255 = 127 + 128 = 255.
  EXPECT_EQ(blend_over_white(0, 0), 255);
  EXPECT_EQ(blend_over_white(200, 0), 255);
  EXPECT_EQ(blend_over_white(0, 128), 127);
  EXPECT_EQ(blend_over_white(255, 128), 255);
  EXPECT_EQ(blend_over_white(77, 255), 77);
}

TEST(Serialize, NoLayersGiveAnEmptyLayerInfo) {
  auto bytes = serialize(opaque_page(1, 1));
  ASSERT_TRUE(bytes);
  // Colour mode data and image resources, then a section of 8: a layer info of length 0 (no
  // count at all) and the global layer mask info.
  EXPECT_EQ(Bytes(bytes->begin() + 26, bytes->begin() + 26 + 8 + 4 + 4 + 4),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The merged image: compression 1, three row counts of 2, three rows 00 value.
  EXPECT_EQ(Bytes(bytes->begin() + 46, bytes->end()),
            (Bytes{0, 1, 0, 2, 0, 2, 0, 2, 0, 10, 0, 20, 0, 30}));
  // A document without layers reads back with a layer count of 0.
  EXPECT_EQ(read_file(*bytes).layer_count, 0);
}

// The classic header holds each side as at most 30000.
TEST(Serialize, CanvasSidesOutsideOneTo30000AreRefused) {
  struct Case {
    std::uint32_t width, height;
    bool written;
  };
  // Both sides must lie in 1 through 30000: 30000 is written, while 30001 or 0 on either side is
  // refused with the same message.
  const Case cases[] = {
      {30000, 1, true},  {1, 30000, true}, {30001, 1, false},
      {1, 30001, false}, {0, 1, false},    {1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    auto doc = opaque_page(c.width, c.height);
    // The 1x1 layer fits every canvas tested here, so only the canvas size decides the outcome.
    doc.layers.push_back(layer("L", solid(1, 1, 0, 0, 0, 255)));
    auto bytes = serialize(doc);
    if (c.written) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      const auto file = read_file(*bytes);
      EXPECT_EQ(file.width, c.width);
      EXPECT_EQ(file.height, c.height);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().text(),
                fmt::format("classic PSD only supports dimensions up to 30000x30000, got {}x{}",
                            c.width, c.height));
    }
  }
}

TEST(Serialize, LayerRecordFields) {
  auto doc = opaque_page();
  // This is a 2x3 layer at left -5, top 7, so its bottom is 7 + 3 = 10 and its right is -5 + 2 =
  // -3; its alpha of 128 lands in the plane of channel -1.
  auto l = layer("Ink", solid(2, 3, 9, 9, 9, 128), -5, 7);
  l.id = 42;
  l.hidden = true;
  doc.layers.push_back(std::move(l));
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes);
  const auto file = read_file(*bytes);
  ASSERT_EQ(file.layers.size(), 1u);
  const auto& r = file.layers[0];
  EXPECT_EQ(r.top, 7);
  EXPECT_EQ(r.left, -5);
  EXPECT_EQ(r.bottom, 10);
  EXPECT_EQ(r.right, -3);
  ASSERT_EQ(r.channel_info.size(), 4u);
  // The transparency channel, id -1, comes before red, green and blue (0, 1, 2).
  EXPECT_EQ(r.channel_info[0].first, -1);
  EXPECT_EQ(r.channel_info[1].first, 0);
  EXPECT_EQ(r.channel_info[2].first, 1);
  EXPECT_EQ(r.channel_info[3].first, 2);
  // Compression field, three row counts, three rows of "01 v v" (a pair stays a literal).
  EXPECT_EQ(r.channel_info[0].second, 2u + 6 + 9);
  // Setting hidden shows up as flags value 2.
  EXPECT_EQ(r.flags, 2);
  EXPECT_EQ(r.planes[0], Bytes(6, 128));
  EXPECT_EQ(r.planes[1], Bytes(6, 9));
  EXPECT_EQ(r.pascal_name, "Ink");
  EXPECT_EQ(block(r, "lyid"), (Bytes{0, 0, 0, 42}));
  EXPECT_EQ(block(r, "lclr"), Bytes(8, 0));
  EXPECT_EQ(block(r, "luni"), (Bytes{0, 0, 0, 3, 0, 'I', 0, 'n', 0, 'k', 0, 0}));
  // A layer without text metadata gets no TySh block.
  EXPECT_FALSE(block(r, "TySh"));
  EXPECT_EQ(r.extra.size() % 4, 0u);
  // extra starts with the mask data length and the blending ranges length, both 0, then the Pascal
  // name "Ink", whose 4 bytes need no padding.
  EXPECT_EQ(Bytes(r.extra.begin(), r.extra.begin() + 12),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 3, 'I', 'n', 'k'}));
}

TEST(Serialize, LongAndNonAsciiNames) {
  auto doc = opaque_page();
  doc.layers.push_back(layer(std::string(300, 'n'), solid(1, 1, 0, 0, 0, 255)));
  doc.layers.push_back(layer("\xC3\x9C", solid(1, 1, 0, 0, 0, 255)));
  // 254 units, then an astral character that would pass 255.
  doc.layers.push_back(layer(std::string(254, 'a') + "\xF0\x9F\x98\x80"
                                                     "b",
                             solid(1, 1, 0, 0, 0, 255)));
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes);
  const auto file = read_file(*bytes);

  const auto& long_name = file.layers[0];
  // The Pascal name stops at 255 characters.
  EXPECT_EQ(long_name.pascal_name, std::string(255, 'n'));
  // 8 bytes of mask and blending data, 256 of name without padding, then "8BIM".
  EXPECT_EQ(std::string(long_name.extra.begin() + 8 + 256, long_name.extra.begin() + 8 + 256 + 8),
            "8BIMluni");
  auto luni = block(long_name, "luni");
  ASSERT_TRUE(luni);
  // 516 = a 4-byte count + 255 UTF-16 units of 2 bytes + 2 closing zero bytes, so luni also keeps
  // only 255 characters.
  EXPECT_EQ(luni->size(), 516u);
  EXPECT_EQ(Bytes(luni->begin(), luni->begin() + 4), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(Bytes(luni->end() - 4, luni->end()), (Bytes{0, 'n', 0, 0}));

  const auto& umlaut = file.layers[1];
  // The single character U+00DC becomes one "?" in the Pascal name, padded to 4 bytes, while luni
  // keeps it as 00DC.
  EXPECT_EQ(Bytes(umlaut.extra.begin() + 8, umlaut.extra.begin() + 12), (Bytes{0x01, 0x3F, 0, 0}));
  EXPECT_EQ(block(umlaut, "luni"), (Bytes{0, 0, 0, 1, 0x00, 0xDC, 0x00, 0x00}));

  auto astral = block(file.layers[2], "luni");
  ASSERT_TRUE(astral);
  // The count stays 254 because the surrogate pair is dropped whole rather than split at 255, and
  // the "b" after it goes too.
  EXPECT_EQ(Bytes(astral->begin(), astral->begin() + 4), (Bytes{0, 0, 0, 254}));
}

TEST(Serialize, LayerCountLimit) {
  auto doc = opaque_page(1, 1);
  // The layer count field is signed 16-bit, so 32767 is the largest count written and one more
  // layer is refused.
  doc.layers.assign(32767, layer("x", solid(1, 1, 0, 0, 0, 255)));
  auto ok = serialize(doc);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_file(*ok).layer_count, 32767);

  doc.layers.push_back(layer("x", solid(1, 1, 0, 0, 0, 255)));
  auto too_many = serialize(doc);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), "PSD layer count exceeds the classic format limit: 32768");
}

TEST(Serialize, EdgesBeyondTheSigned32BitRangeFail) {
  struct Case {
    std::int32_t left, top;
    std::uint32_t width, height;
    const char* expected;
  };
  // Each case pushes the right or bottom edge to 2147483648, one past the largest int32:
  // 2147483647 + 1, 2147483000 + 648 and 2147483600 + 48.
  const Case cases[] = {
      {2147483647, 0, 1, 1, "invalid layer bounds for L: 1x1"},
      {2147483000, 0, 648, 1, "invalid layer bounds for L: 648x1"},
      {0, 2147483600, 1, 48, "invalid layer bounds for L: 1x48"},
  };
  for (const auto& c : cases) {
    auto doc = opaque_page(1, 1);
    doc.layers.push_back(layer("L", solid(c.width, c.height, 0, 0, 0, 255), c.left, c.top));
    auto e = serialize(doc);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.expected);
  }
  auto doc = opaque_page(1, 1);
  doc.layers.push_back(layer("L", solid(647, 1, 0, 0, 0, 255), 2147483000, 0));
  // With width 647 the right edge is exactly 2147483647, and the layer is written.
  EXPECT_TRUE(serialize(doc)) << "right edge 2147483647 still fits";
}

TEST(Serialize, ShortBuffersGiveBoundsErrorsInOrder) {
  auto doc = opaque_page(2, 2);
  // A 2x2 RGBA composite needs 16 bytes, so 15 fail, and the error reuses the layer bounds message
  // under the name Merged Composite.
  doc.composite.pixels.resize(15);
  auto merged = serialize(doc);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(), "invalid layer bounds for Merged Composite: 2x2");

  // A layer's failure comes before the composite's.
  doc.layers.push_back(layer("Cut", RgbaImage{4, 4, Bytes(8)}));
  auto cut = serialize(doc);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "invalid layer bounds for Cut: 4x4");

  // A transparent composite cut short fails the same way.
  PsdDocument transparent;
  // Four bytes, one fully transparent pixel, stand for a composite that needs 16.
  transparent.composite = RgbaImage{2, 2, Bytes{0, 0, 0, 0}};
  auto t = serialize(transparent);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "invalid layer bounds for Merged Composite: 2x2");
}

TEST(Serialize, TextLayersCarryTheirTypeToolBlock) {
  auto doc = opaque_page();
  auto l = layer("TL 001", solid(2, 2, 0, 0, 0, 0));
  PsdTextMetadata m;
  m.text = "Hi";
  m.right = 2;
  m.bottom = 2;
  m.text_index = 1;
  l.text = m;
  doc.layers.push_back(std::move(l));
  auto bytes = serialize(doc);
  ASSERT_TRUE(bytes);
  const auto file = read_file(*bytes);
  auto tysh = block(file.layers[0], "TySh");
  ASSERT_TRUE(tysh);
  // The TySh block matches, byte for byte, what type_tool_data returns for the same metadata, and
  // its length is a multiple of 4.
  EXPECT_EQ(*tysh, *type_tool_data(m));
  EXPECT_EQ(tysh->size() % 4, 0u);
}

}  // namespace
}  // namespace tovana::psd
