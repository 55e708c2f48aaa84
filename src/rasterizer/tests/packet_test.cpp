/*
 * Pins the wire format of prepared frame manifests and resource packets. Golden byte strings built
 * with hex() are compared with encode() and decoded back. Mutated copies then show what the
 * readers refuse and which error wins: a body that fails to decode hides the header, the magic is
 * judged before the version, and validation comes last. Integers are varints or zigzag varints
 * from compact::Writer and compact::Reader, and floats are little-endian IEEE values. LongLists
 * writes lists of a thousand smallest elements, so the reader's bound on a count must let every
 * real list through.
 */
#include "rasterizer/compact.hpp"
#include "rasterizer/prepared.hpp"
#include "rasterizer/tests/fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

namespace tovana::rasterizer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bytes_of;
using testing::entity;
using testing::sample_bundle;
using testing::sample_manifest;

// Hex digits to bytes; spaces are for reading.
Bytes hex(std::string_view text) {
  // Each pair of hex digits becomes one byte, high digit first, so "A0" gives 0xA0; a lone digit
  // left at the end is dropped.
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Takes a by value so chains of + build one growing vector.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The six f64 values 1, 0, 0, 1, 0, 0, the same placement write_layer_head writes with w.f64.
const char* const kIdentityHex =
    "000000000000F03F 0000000000000000 0000000000000000 000000000000F03F "
    "0000000000000000 0000000000000000";
// The id of the 3-byte font "abc", as b3sum computes it (see ids_test.cpp).
const char* const kAbcFontIdHex =
    "c75e673a85331cce5d0bc693ba37f3af2ac05d4f98b84e1d935c858bf768f660";

// Revision 7, page bytes 0 to 15, an 800 × 1200 surface and no layers or resources.
PreparedFrameManifest empty_manifest() {
  PreparedFrameManifest m;
  m.frame.revision = 7;
  for (std::uint8_t i = 0; i < 16; ++i)
    m.frame.page[i] = i;
  m.frame.width = 800;
  m.frame.height = 1200;
  return m;
}

TEST(Packet, EmptyManifestGolden) {
  auto bytes = empty_manifest().encode();
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Fields in order: the 8-byte magic, version 4, revision 7, 16 page bytes, width 800 as A0 06
  // (800 = 6 × 128 + 32), height 1200 as B0 09 (9 × 128 + 48), x and y as zigzag 0, the identity
  // normalization, and empty layer and resource lists.
  const Bytes expected =
      hex("4C4D4B4D414E4600 04 07 000102030405060708090A0B0C0D0E0F A006 B009 00 00") +
      hex(kIdentityHex) + hex("00 00");
  // 8 + 1 + 1 + 16 + 2 + 2 + 1 + 1 + 48 + 2 = 82, which puts the layer count at offset 80 and the
  // resource count at 81.
  EXPECT_EQ(expected.size(), 82u);
  EXPECT_EQ(*bytes, expected);

  auto decoded = PreparedFrameManifest::decode(expected);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, empty_manifest());
}

// Zigzag maps n ≥ 0 to 2n and negative n to −2n − 1, so −1 gives 1, 1 gives 2 and −2 gives 3. −300
// gives 599, written D7 04 (87 + 4 × 128), and the int32 minimum gives 2^32 − 1.
TEST(Packet, IntegerForms) {
  struct Case {
    std::int64_t value;
    enum { U32, U64, I32, I16 } kind;
    const char* bytes;
  };
  const Case cases[] = {
      {-1, Case::I32, "01"},
      {-300, Case::I32, "D704"},
      {0, Case::I32, "00"},
      {1, Case::I32, "02"},
      {-2, Case::I32, "03"},
      {std::numeric_limits<std::int32_t>::min(), Case::I32, "FFFFFFFF0F"},
      {std::numeric_limits<std::int32_t>::max(), Case::I32, "FEFFFFFF0F"},
      {-32768, Case::I16, "FFFF03"},
      {32767, Case::I16, "FEFF03"},
      {300, Case::U32, "AC02"},
      {127, Case::U32, "7F"},
      {128, Case::U32, "8001"},
      {4294967295, Case::U32, "FFFFFFFF0F"},
      {-1, Case::U64, "FFFFFFFFFFFFFFFFFF01"},  // 2^64 - 1
  };
  for (const Case& c : cases) {
    compact::Writer w;
    switch (c.kind) {
      case Case::U32:
      case Case::U64:
        // The writer has one varint form for all unsigned widths; the width only decides how the
        // reader bounds the value.
        w.varint(static_cast<std::uint64_t>(c.value));
        break;
      case Case::I32:
        w.zigzag32(static_cast<std::int32_t>(c.value));
        break;
      case Case::I16:
        w.zigzag16(static_cast<std::int16_t>(c.value));
        break;
    }
    const Bytes bytes = w.take();
    EXPECT_EQ(bytes, hex(c.bytes)) << c.value;

    compact::Reader r(bytes);
    switch (c.kind) {
      case Case::U32:
        EXPECT_EQ(*r.varint32(), static_cast<std::uint32_t>(c.value));
        break;
      case Case::U64:
        EXPECT_EQ(*r.varint64(), static_cast<std::uint64_t>(c.value));
        break;
      case Case::I32:
        EXPECT_EQ(*r.zigzag32(), c.value);
        break;
      case Case::I16:
        EXPECT_EQ(*r.zigzag16(), c.value);
        break;
    }
    // Each encoding must be read back whole, so finish() has to succeed after the single value.
    EXPECT_TRUE(r.finish());
  }
}

TEST(Packet, VarintsThatOverflowTheirFieldAreRefused) {
  // FFFFFFFF10 sets bit 32. The six-byte spelling of zero and the six-byte FF…01 are both longer
  // than a 32-bit varint may be.
  const char* const too_wide_for_u32[] = {"FFFFFFFF10", "8080808080 00", "FFFFFFFFFF01"};
  for (const char* text : too_wide_for_u32) {
    const Bytes bytes = hex(text);
    compact::Reader r(bytes);
    auto v = r.varint32();
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind(), compact::CodecError::Kind::VarintOverflow);
  }
  // FF FF 04 is 127 + 127 × 128 + 4 × 16384 = 81919, past 65535.
  const Bytes u16_overflow = hex("FFFF04");
  EXPECT_FALSE(compact::Reader(u16_overflow).varint16());
  // The tenth byte 02 would set bit 65, past 64 bits.
  const Bytes u64_overflow = hex("FFFFFFFFFFFFFFFFFF02");
  EXPECT_FALSE(compact::Reader(u64_overflow).varint64());
  // A continuation bit with nothing after it is running out of input, not an overflow.
  const Bytes unfinished = hex("80");
  EXPECT_EQ(compact::Reader(unfinished).varint32().error().kind(),
            compact::CodecError::Kind::EndOfInput);
}

// A cropped frame with one text layer, written out by hand field by field.
TEST(Packet, VectorLayerGolden) {
  PreparedFrameManifest m;
  m.frame.revision = 300;
  m.frame.page = entity(0);
  m.frame.width = 300;
  m.frame.height = 1200;
  m.frame.x = -1;
  m.frame.y = -300;
  m.frame.normalization = {1, 0, 0, 1, 1, 300};
  PreparedResource font = PreparedResource::font(bytes_of("abc"));
  PreparedGlyphRun run;
  run.font = font.id();
  run.font_size = 16;
  // Written as a count of 1 followed by the zigzag value 3.
  run.normalized_coords = {-2};
  run.color = {1, 2, 3, 4};
  // Written as a count of 1, glyph 300 as AC 02, then x 0.5 and y 0 as f32.
  run.glyphs = {{300, 0.5f, 0}};
  PreparedPath path;
  path.color = {255, 0, 0, 255};
  // MoveTo is variant 0 with two f64 values and ClosePath is the single byte 04, after a count of
  // 2.
  path.elements = {MoveTo{1, 2}, ClosePath{}};
  PreparedLayer layer;
  layer.id = entity(2);
  layer.geometry = {{0, 0}, {1, 0}, {0, 1}};
  layer.bounds = {0, 0, 1, 1};
  layer.local_bounds = {0, 0, 1, 1};
  layer.kind = PreparedLayerKind::Vector;
  layer.content = PreparedScene{{run, path}};
  m.frame.layers = {layer};
  m.resources = {{font.id(), std::nullopt, 3}};

  const Bytes one = hex("0000803F");
  const Bytes zero4 = hex("00000000");
  const Bytes zero8 = hex("0000000000000000");
  const Bytes one8 = hex("000000000000F03F");
  // Header: revision 300 and width 300 both as AC 02, height 1200 as B0 09, x −1 as zigzag 01 and
  // y −300 as zigzag D7 04, then the normalization's six doubles.
  const Bytes expected =
      hex("4C4D4B4D414E4600 04 AC02") + hex("01000000000000000000000000000000") +
      hex("AC02 B009 01 D704") + one8 + zero8 + zero8 + one8 + one8 +
      hex("0000000000C07240") +                                  // normalization, e = 1, f = 300
      hex("01") + hex("01000000000000000000000000000002") +      // one layer, its id
      hex("03") + zero8 + zero8 + one8 + zero8 + zero8 + one8 +  // geometry
      zero4 + zero4 + one + one + zero4 + zero4 + one + one +    // bounds, local bounds
      hex("01") + one + hex("01") + hex(kIdentityHex) +  // visible, opacity, kind, placement
      hex("01 02") +                                     // Vector, two commands
      hex("00") + hex(kAbcFontIdHex) + hex("00") + hex("00008041") +  // GlyphRun, font, index, size
      hex("01 03") + hex(kIdentityHex) + hex("00 00") + zero4 + zero4 + hex("01020304") +
      hex("01 AC02 0000003F 00000000") +                           // one glyph
      hex("01 00") + hex(kIdentityHex) + hex("FF0000FF") +         // Path, non-zero
      hex("02 00") + one8 + hex("0000000000000040") + hex("04") +  // MoveTo (1, 2), ClosePath
      hex("00") +                                                  // no element frame
      hex("01") + hex(kAbcFontIdHex) + hex("00 03");               // the font reference
  auto bytes = m.encode();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, expected);

  auto decoded = PreparedFrameManifest::decode(expected);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Decoding the hand-written bytes must give back the same record, not just bytes that compare
  // equal.
  EXPECT_EQ(*decoded, m);
}

TEST(Packet, FontResourceGolden) {
  PreparedFrameBundle bundle;
  bundle.resources = {PreparedResource::font(bytes_of("abc"))};
  auto packet = bundle.resource_packet(bundle.resources[0].id());
  ASSERT_TRUE(packet);
  auto bytes = packet->encode();
  ASSERT_TRUE(bytes);
  // Magic, version 3, variant 0 for a font, the 32-byte id, then the length 3 and the bytes of
  // "abc": 8 + 1 + 1 + 32 + 1 + 3 = 46.
  const Bytes expected = hex("4C4D4B5253524300 03 00") + hex(kAbcFontIdHex) + hex("03 616263");
  EXPECT_EQ(expected.size(), 46u);
  EXPECT_EQ(*bytes, expected);
}

TEST(Packet, RoundTrips) {
  PreparedFrameBundle bundle = sample_bundle();
  const PreparedFrameManifest manifest = *bundle.manifest();
  auto bytes = manifest.encode();
  ASSERT_TRUE(bytes);
  auto decoded = PreparedFrameManifest::decode(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, manifest);

  for (const PreparedResource& resource : bundle.resources) {
    // Resource packets are compared through resource(), since a packet is built from one resource
    // of the bundle.
    auto packet = *bundle.resource_packet(resource.id());
    auto packet_bytes = *packet.encode();
    auto back = PreparedResourcePacket::decode(packet_bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->resource(), resource);
  }
}

TEST(Packet, EncodingRefusesAnInvalidManifest) {
  PreparedFrameManifest m = sample_manifest();
  // Removing the second resource reference leaves a glyph run without its font; encode validates
  // and writes nothing.
  m.resources.erase(m.resources.begin() + 1);
  auto bytes = m.encode();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "invalid rasterizer input: glyph run references a missing font resource");
}

// The mutation tests start from these 82 bytes and edit them at known offsets.
Bytes golden_empty_manifest() {
  return *empty_manifest().encode();
}

std::string read_manifest_error(const Bytes& bytes) {
  auto result = PreparedFrameManifest::decode(bytes);
  return result ? "ok" : result.error().message();
}

std::string read_resource_error(const Bytes& bytes) {
  auto result = PreparedResourcePacket::decode(bytes);
  return result ? "ok" : result.error().message();
}

TEST(Packet, ReaderCheckOrder) {
  const Bytes good = golden_empty_manifest();
  Bytes version5 = good;
  // Offset 8 is the version, right after the 8-byte magic.
  version5[8] = 5;
  EXPECT_EQ(read_manifest_error(version5), "unsupported prepared frame manifest version 5");
  // The error carries the rejected version as a number as well as in its text.
  EXPECT_EQ(PreparedFrameManifest::decode(version5).error().version(), 5);

  Bytes bad_magic = version5;
  // With both a wrong magic and an unknown version, the magic is reported.
  bad_magic[0] = 'X';
  EXPECT_EQ(read_manifest_error(bad_magic),
            "invalid rasterizer input: prepared frame manifest magic does not match");

  // A body that does not decode hides both the magic and the version.
  Bytes broken = bad_magic;
  // Dropping the final resource-count byte makes the body fail, and that error wins over the
  // header.
  broken.pop_back();
  EXPECT_EQ(read_manifest_error(broken), "failed to decode prepared frame packet");

  // Validation comes last: an invalid frame size with a good header.
  Bytes invalid = good;
  // Offset 26 = 8 + 1 + 1 + 16 is the first width byte; erasing offset 27 keeps the record
  // decodable with width 0.
  invalid[26] = 0x00;  // width 800 (A0 06) becomes 0 followed by a stray 06 ...
  invalid.erase(invalid.begin() + 27);
  EXPECT_EQ(read_manifest_error(invalid),
            "invalid rasterizer input: invalid prepared surface 0x1200");
  // ... and a packet of another version is refused before it is validated.
  invalid[8] = 3;
  EXPECT_EQ(read_manifest_error(invalid), "unsupported prepared frame manifest version 3");

  // A resource packet is not a manifest, even with the manifest's version.
  PreparedFrameBundle bundle;
  bundle.resources = {PreparedResource::font(bytes_of("abc"))};
  Bytes resource = *bundle.resource_packet(bundle.resources[0].id())->encode();
  EXPECT_EQ(read_resource_error(resource), "ok");
  Bytes resource_v4 = resource;
  // The resource packet's version also sits at offset 8; version 4 is refused for resources even
  // though manifests use it.
  resource_v4[8] = 4;
  EXPECT_EQ(read_resource_error(resource_v4), "unsupported prepared resource version 4");
  Bytes manifest_magic = resource;
  // Replaces the first seven magic bytes; the eighth is 00 in both golden magics, so the packet
  // now carries the manifest magic.
  std::memcpy(manifest_magic.data(), "LMKMANF", 7);
  EXPECT_EQ(read_resource_error(manifest_magic),
            "invalid rasterizer input: prepared resource magic does not match");
  // Read as a manifest, the resource bytes fail while decoding, before the magic is looked at.
  EXPECT_EQ(read_manifest_error(resource), "failed to decode prepared frame packet");
}

TEST(Packet, DecodedResourcesAreValidated) {
  // The id is that of "abc", but the content differs in its last byte, so decoding succeeds and
  // validation refuses it.
  const Bytes font = hex("4C4D4B5253524300 03 00") + hex(kAbcFontIdHex) + hex("03 616264");
  EXPECT_EQ(read_resource_error(font),
            "invalid rasterizer input: font resource content id does not match");

  PreparedResource png = testing::png_resource(2, 3);
  PreparedFrameBundle bundle;
  bundle.resources = {png};
  Bytes bytes = *bundle.resource_packet(png.id())->encode();
  auto back = PreparedResourcePacket::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->resource(), png);
  // The media type is text: invalid UTF-8 does not decode.
  const std::size_t media = 8 + 1 + 1 + 32 + 1 + 1 + 1;
  ASSERT_EQ(bytes[media - 1], 9);  // "image/png"
  // 0xFF never occurs in UTF-8, so the reader refuses the text as a codec error.
  bytes[media] = 0xFF;
  EXPECT_EQ(read_resource_error(bytes), "failed to decode prepared frame packet");
  EXPECT_EQ(PreparedResourcePacket::decode(bytes).error().codec_error()->kind(),
            compact::CodecError::Kind::InvalidUtf8);
}

// The media type is text on the wire. Bytes that are not UTF-8 would make a packet that no reader
// accepts, so the writer refuses them instead of sending it.
TEST(Packet, MediaTypeThatIsNotUtf8DoesNotEncode) {
  // Building the resource accepts the media type; only encoding the packet refuses it.
  auto png = PreparedResource::encoded_raster(2, 3, "image/\xFFpng",
                                              SharedBytes::adopt(bytes_of("\x89PNG encoded")));
  ASSERT_TRUE(png) << png.error().message();
  PreparedFrameBundle bundle;
  bundle.resources = {*png};
  auto packet = bundle.resource_packet(png->id());
  ASSERT_TRUE(packet);
  auto bytes = packet->encode();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "failed to encode prepared frame packet");
  EXPECT_EQ(bytes.error().codec_error()->kind(), compact::CodecError::Kind::InvalidUtf8);
}

TEST(Packet, BadInputIsDecodeError) {
  const Bytes good = *sample_manifest().encode();
  // Every proper prefix is cut inside a value.
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto result = PreparedFrameManifest::decode(prefix);
    ASSERT_FALSE(result) << n;
    ASSERT_EQ(result.error().kind(), Error::Kind::Decode) << n;
  }

  Bytes trailing = good;
  trailing.push_back(0);
  auto result = PreparedFrameManifest::decode(trailing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Decode);
  EXPECT_EQ(result.error().source(), "1 bytes follow the record");

  // A layer count of 2^63 is refused from the bytes left, before anything is reserved.
  Bytes huge = golden_empty_manifest();
  huge.resize(huge.size() - 2);
  const Bytes count = hex("8080808080808080 8001");
  huge.insert(huge.end(), count.begin(), count.end());
  result = PreparedFrameManifest::decode(huge);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().codec_error()->kind(), compact::CodecError::Kind::CountTooLarge);

  struct Case {
    const char* name;
    std::size_t offset;  // into the empty manifest
    std::uint8_t byte;
    compact::CodecError::Kind kind;
  };
  // Offsets into the empty manifest: 80 is the layer count, 81 the resource count.
  const Case cases[] = {
      {"layer count beyond the input", 80, 1, compact::CodecError::Kind::CountTooLarge},
      {"resource count beyond the input", 81, 1, compact::CodecError::Kind::CountTooLarge},
      {"version beyond 16 bits", 8, 0xFF, compact::CodecError::Kind::VarintOverflow},
  };
  for (const Case& c : cases) {
    Bytes bytes = golden_empty_manifest();
    bytes[c.offset] = c.byte;
    // FF then FF 07 spells 127 + 127 × 128 + 7 × 16384 = 131071, past 16 bits.
    if (c.offset == 8) {
      const Bytes rest = hex("FF07");
      bytes.insert(bytes.begin() + 9, rest.begin(), rest.end());
    }
    auto r = PreparedFrameManifest::decode(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Decode) << c.name;
    EXPECT_EQ(r.error().codec_error()->kind(), c.kind) << c.name;
  }
}

TEST(Packet, EnumeratedBytesOutsideTheirRangeDoNotDecode) {
  // The raster layer's fields after its id and geometry: bounds, local bounds (32 bytes), then
  // visible, opacity, kind.
  PreparedFrameManifest m = sample_manifest();
  const Bytes good = *m.encode();
  const std::size_t visible = testing::kSampleVisibleOffset;
  ASSERT_EQ(good[visible], 1);
  const std::size_t kind = testing::kSampleKindOffset;
  ASSERT_EQ(good[kind], 0);
  struct Case {
    std::size_t offset;
    std::uint8_t byte;
    compact::CodecError::Kind kind;
  };
  // 2 is neither false nor true; it is also out of range for the kind and for the content variant
  // index, which follows the kind byte and the 48-byte placement.
  const Case cases[] = {{visible, 2, compact::CodecError::Kind::InvalidBool},
                        {kind, 2, compact::CodecError::Kind::InvalidVariant},
                        {kind + 1 + 48, 2, compact::CodecError::Kind::InvalidVariant}};
  for (const Case& c : cases) {
    Bytes bytes = good;
    bytes[c.offset] = c.byte;
    auto r = PreparedFrameManifest::decode(bytes);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().codec_error()->kind(), c.kind) << c.offset;
  }
}

// The kind, the variant indexes and the other one-byte fields are one byte: a longer varint
// spelling of a valid value (81 00 for 1) is not that value.
TEST(Packet, OneByteFieldsTakeNoLongerSpelling) {
  const Bytes manifest = *sample_manifest().encode();
  const std::size_t kind = testing::kSampleKindOffset;
  ASSERT_EQ(manifest[kind], 0);
  ASSERT_EQ(manifest[kind + 1 + 48], 0);  // the raster content's variant index
  PreparedFrameBundle bundle;
  bundle.resources = {PreparedResource::font(bytes_of("abc"))};
  const Bytes resource = *bundle.resource_packet(bundle.resources[0].id())->encode();
  ASSERT_EQ(resource[9], 0);  // the font variant

  struct Case {
    const char* what;
    const Bytes* packet;
    std::size_t offset;
    const char* spelling;
  };
  const Case cases[] = {
      {"kind 1 as 81 00", &manifest, kind, "8100"},
      {"kind 0 as 80 00", &manifest, kind, "8000"},
      {"content variant 0 as 80 00", &manifest, kind + 1 + 48, "8000"},
      {"resource variant 0 as 80 00", &resource, 9, "8000"},
  };
  for (const Case& c : cases) {
    Bytes bytes = *c.packet;
    // Replaces the one-byte field with a two-byte spelling, so everything after it moves by one.
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    const Bytes spelling = hex(c.spelling);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset), spelling.begin(),
                 spelling.end());
    std::optional<Error> refused;
    // The pointer tells which reader the mutated bytes belong to.
    if (c.packet == &manifest) {
      if (auto r = PreparedFrameManifest::decode(bytes); !r) refused = r.error();
    } else if (auto r = PreparedResourcePacket::decode(bytes); !r) {
      refused = r.error();
    }
    ASSERT_TRUE(refused) << c.what << " was accepted";
    const Error& error = *refused;
    EXPECT_EQ(error.kind(), Error::Kind::Decode) << c.what << ": " << error.message();
    ASSERT_TRUE(error.codec_error()) << c.what;
    EXPECT_EQ(error.codec_error()->kind(), compact::CodecError::Kind::InvalidVariant) << c.what;
  }
}

// A frame whose last layer ends in a list of n of the smallest elements of one kind, so that the
// count is followed by little more than the elements themselves. The reader's bound on a count must
// let every such list through.
class LongLists : public ::testing::Test {
 protected:
  // 1000 elements, so a count bound that allows even a little more than one byte per element would
  // refuse these lists.
  static constexpr std::size_t kCount = 1000;

  // A frame with one vector layer holding `commands`, and the resources they need.
  static PreparedFrameManifest frame_with(std::vector<PreparedSceneCommand> commands,
                                          std::vector<Point> geometry = {{0, 0}, {1, 0}, {0, 1}}) {
    PreparedFrameManifest m = empty_manifest();
    PreparedLayer layer;
    layer.id = entity(1);
    layer.geometry = std::move(geometry);
    layer.bounds = {0, 0, 1, 1};
    layer.local_bounds = {0, 0, 1, 1};
    layer.kind = PreparedLayerKind::Vector;
    layer.content = PreparedScene{std::move(commands)};
    m.frame.layers = {layer};
    // A font reference is added only if some command is a glyph run; assigning keeps one reference
    // however many runs there are.
    for (const PreparedSceneCommand& c : std::get<PreparedScene>(layer.content).commands) {
      if (std::holds_alternative<PreparedGlyphRun>(c))
        m.resources = {{font_.id(), std::nullopt, 3}};
    }
    return m;
  }

  // Glyph ids cycle through 0 to 99 so each stays a one-byte varint; with two f32 offsets each
  // glyph takes 9 bytes.
  static PreparedGlyphRun run_of(std::size_t glyphs, std::size_t coords) {
    PreparedGlyphRun run;
    run.font = font_.id();
    run.font_size = 12;
    run.normalized_coords.assign(coords, 0);
    for (std::size_t i = 0; i < glyphs; ++i)
      run.glyphs.push_back({static_cast<std::uint32_t>(i % 100), 0, 0});
    return run;
  }

  // Each ClosePath is the single variant byte.
  static PreparedPath closed_path(std::size_t elements) {
    PreparedPath path;
    path.elements.assign(elements, ClosePath{});
    return path;
  }

  // Writes a manifest packet field by field, for lists that no valid frame holds: the frame fields
  // of empty_manifest(), then `body` writes the layer and resource lists.
  template <class Body>
  static Bytes written(Body body) {
    compact::Writer w;
    Bytes head = golden_empty_manifest();
    head.resize(head.size() - 2);  // without its empty layer and resource lists
    w.fixed(head);
    body(w);
    return w.take();
  }

  // A vector layer up to its command count: id, geometry, bounds, visible, opacity, kind,
  // placement, content variant.
  static void write_layer_head(compact::Writer& w, std::uint8_t n, std::uint64_t points) {
    EntityBytes id = entity(n);
    w.fixed(id);
    w.varint(points);
    for (std::uint64_t i = 0; i < points; ++i) {
      w.f64(double(i == 1));
      w.f64(double(i == 2));
    }
    for (float v : {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f})
      w.f32(v);
    w.boolean(true);
    w.f32(1);
    w.u8(1);
    for (double v : {1.0, 0.0, 0.0, 1.0, 0.0, 0.0})
      w.f64(v);
    w.varint(1);
  }

  static std::string decode_error(const Bytes& bytes) {
    auto r = PreparedFrameManifest::decode(bytes);
    return r ? "ok" : r.error().message();
  }

  // Every helper refers to this one font, so all the runs and references share its id.
  static inline const PreparedResource font_ = PreparedResource::font(bytes_of("abc"));
};

TEST_F(LongLists, ValidFramesOfSmallestElementsDecode) {
  struct Case {
    const char* what;
    std::size_t smallest;  // bytes one more element adds to the packet
    std::function<PreparedFrameManifest(std::size_t)> frame;
  };
  const Case cases[] = {
      {"glyphs", 9, [](std::size_t n) { return frame_with({run_of(n, 0)}); }},
      {"normalized coordinates", 1, [](std::size_t n) { return frame_with({run_of(1, n)}); }},
      {"path elements", 1, [](std::size_t n) { return frame_with({closed_path(n)}); }},
      {"geometry points", 16,
       [](std::size_t n) {
         // The first three points match the default triangle, and every added point is the origin
         // at 16 bytes.
         std::vector<Point> points(n, Point{0, 0});
         points[1] = {1, 0};
         points[2] = {0, 1};
         return frame_with({closed_path(1)}, points);
       }},
  };
  for (const Case& c : cases) {
    const PreparedFrameManifest m = c.frame(kCount);
    auto bytes = m.encode();
    ASSERT_TRUE(bytes) << c.what << ": " << bytes.error().message();
    // The size difference between kCount + 1 and kCount elements confirms each element is as small
    // as listed, so the count bound is tested at its tightest.
    ASSERT_EQ(c.frame(kCount + 1).encode()->size() - bytes->size(), c.smallest) << c.what;
    auto decoded = PreparedFrameManifest::decode(*bytes);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, m) << c.what;
  }
}

// Lists whose smallest elements no valid frame holds still get past the count to validation.
TEST_F(LongLists, ListsOfSmallestInvalidElementsAreJudgedByValidation) {
  const Bytes empty_paths = written([](compact::Writer& w) {
    w.varint(1);
    write_layer_head(w, 1, 3);
    w.varint(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {  // 55 bytes: a path without elements
      w.varint(1);
      w.u8(kFillNonZero);
      for (double v : {1.0, 0.0, 0.0, 1.0, 0.0, 0.0})
        w.f64(v);
      w.fixed(std::array<std::uint8_t, 4>{0, 0, 0, 255});
      w.varint(0);
    }
    w.presence(false);
    w.varint(0);
  });
  // The thousand 55-byte paths pass the count check, and validation then refuses the first empty
  // path.
  EXPECT_EQ(decode_error(empty_paths), "invalid rasterizer input: prepared path is empty");

  const Bytes bare_layers = written([](compact::Writer& w) {
    w.varint(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {  // 106 bytes: no geometry, no commands
      write_layer_head(w, static_cast<std::uint8_t>(i), 0);
      w.varint(0);
      w.presence(false);
    }
    w.varint(0);
  });
  // Each bare layer is the 104-byte head plus an empty command list and an absent frame; a layer
  // without points fails geometry validation.
  EXPECT_EQ(decode_error(bare_layers), "invalid rasterizer input: layer geometry is invalid");

  const Bytes refs = written([](compact::Writer& w) {
    w.varint(0);
    w.varint(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {  // 34 bytes: a font reference
      w.fixed(font_.id().bytes());
      w.presence(false);
      w.varint(3);
    }
  });
  // Each reference is 32 + 1 + 1 = 34 bytes; all share one id, so validation reports a repeat.
  EXPECT_EQ(decode_error(refs),
            "invalid rasterizer input: prepared frame manifest repeats a resource id");
}

}  // namespace
}  // namespace tovana::rasterizer
