/*
 * Pins how ResourceId is derived and written as text. The content ids hash a domain string, a
 * header and the content. The pinned values tie down those byte layouts. The header fields, mime
 * type and kind each change the id. The text form is 64 hexadecimal characters, and uppercase
 * input is read back. Malformed text is refused as Invalid, with a fixed message. Font resources
 * keep or copy their bytes depending on the constructor.
 */
#include "base/blake3.hpp"
#include "rasterizer/prepared.hpp"
#include "rasterizer/tests/fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace tovana::rasterizer {
namespace {

using testing::bytes_of;

// A short alias, so the hash checks below read as text comparisons.
std::string hex_of(const ResourceId& id) {
  return id.to_string();
}

// The expected ids were computed with Debian's b3sum over the byte sequences spelled out in the
// comments, so they pin the domain strings (each with its zero byte) and the header layouts.
TEST(ResourceId, ContentIdsHashDomainHeaderAndContent) {
  // printf 'tovana-prepared-font-v1\0abc' | b3sum
  EXPECT_EQ(hex_of(ResourceId::for_font(bytes_of("abc"))),
            "c75e673a85331cce5d0bc693ba37f3af2ac05d4f98b84e1d935c858bf768f660");
  // printf 'tovana-prepared-encoded-raster-v1\0\x20\x03\0\0\xb0\x04\0\0image/png\0PNGDATA' | b3sum
  EXPECT_EQ(hex_of(ResourceId::for_encoded_raster(800, 1200, "image/png", bytes_of("PNGDATA"))),
            "1c91c12ae297120dea9335cb6a382f4b02c5d16404e4638f49d38ab521a474d6");
  // the domain 'tovana-prepared-raster-tile-v1\0', source bytes 00..1f, then
  // struct.pack('<IIIIHHHH', 1024, 0, 1, 1, 1, 0, 0, 0)
  std::array<std::uint8_t, 32> source;
  // Source bytes 0 to 31 in order, the same bytes the comment above spells out.
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<std::uint8_t>(i);
  // The eight tile fields are hashed in the order given, after the source id.
  EXPECT_EQ(hex_of(ResourceId::for_raster_tile(ResourceId(source), {1024, 0, 1, 1, 1, 0, 0, 0})),
            "0b826d9ac01186a4ae4356ada9be66e2a25144fdb95735c880882cb56a75d17d");
}

// Identical content still yields different ids when the kind, dimensions, mime type or a tile
// field differ, because each of these enters the hash.
TEST(ResourceId, IdsSeparateKindsAndHeaderFields) {
  auto content = bytes_of("same bytes");
  const ResourceId font = ResourceId::for_font(content);
  EXPECT_NE(font, ResourceId::for_encoded_raster(1, 1, "image/png", content));
  EXPECT_NE(ResourceId::for_encoded_raster(1, 2, "image/png", content),
            ResourceId::for_encoded_raster(2, 1, "image/png", content));
  EXPECT_NE(ResourceId::for_encoded_raster(1, 1, "image/png", content),
            ResourceId::for_encoded_raster(1, 1, "image/jpeg", content));
  // Only the last two tile fields are swapped, so each field counts separately.
  EXPECT_NE(ResourceId::for_raster_tile(font, {0, 0, 1024, 1024, 0, 0, 1, 0}),
            ResourceId::for_raster_tile(font, {0, 0, 1024, 1024, 0, 0, 0, 1}));
}

TEST(ResourceId, TextFormRoundTrips) {
  const ResourceId id = ResourceId::for_font(bytes_of("abc"));
  const std::string text = id.to_string();
  // 32 bytes at two hex characters each.
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(*ResourceId::from_str(text), id);

  std::string upper = text;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercase hex is accepted, and to_string writes it back in the original lowercase form.
  auto parsed = ResourceId::from_str(upper);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), text);

  // Each byte zero-padded, in byte order.
  std::array<std::uint8_t, 32> small{};
  small[0] = 0x0a;
  small[31] = 0xf0;
  EXPECT_EQ(ResourceId(small).to_string(),
            "0a000000000000000000000000000000000000000000000000000000000000f0");
}

TEST(ResourceId, MalformedTextIsRefused) {
  const std::string good = ResourceId::for_font(bytes_of("abc")).to_string();
  struct Case {
    std::string text;
    const char* message;
  };
  std::string with_g = good;
  with_g[0] = 'g';
  std::string with_space = good;
  with_space[63] = ' ';
  // Length is checked first, so the empty string gives the length message. The 64-character cases
  // reach the character check.
  const Case cases[] = {
      {good.substr(0, 63), "resource id must contain exactly 64 hexadecimal characters"},
      {good + "0", "resource id must contain exactly 64 hexadecimal characters"},
      {"", "resource id must contain exactly 64 hexadecimal characters"},
      {with_g, "resource id contains a non-hexadecimal character"},
      {with_space, "resource id contains a non-hexadecimal character"},
  };
  for (const Case& c : cases) {
    auto parsed = ResourceId::from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::Invalid);
    // Each message carries the common "invalid rasterizer input: " prefix ahead of the detail.
    EXPECT_EQ(parsed.error().message(), std::string("invalid rasterizer input: ") + c.message);
  }
}

TEST(ResourceId, FontResourcesShareTheirBytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(bytes_of("shared font"));
  SharedBytes shared(owner, *owner);
  // font_shared keeps the given buffer instead of copying it, and the id still hashes the content.
  PreparedResource font = PreparedResource::font_shared(shared);
  EXPECT_TRUE(font.bytes().shares_with(shared));
  EXPECT_EQ(font.id(), ResourceId::for_font(*owner));

  // Copying a PreparedResource shares its buffer rather than duplicating the bytes.
  PreparedResource copy = font;
  EXPECT_TRUE(copy.bytes().shares_with(shared));
  // font() copies once, into a buffer of its own.
  PreparedResource copied = PreparedResource::font(*owner);
  EXPECT_FALSE(copied.bytes().shares_with(shared));
  // The id depends only on the content, so copied and shared fonts agree.
  EXPECT_EQ(copied.id(), font.id());
}

}  // namespace
}  // namespace tovana::rasterizer
