/*
 * read_file walks a written PSD with a big-endian Cursor, in file order: header, layer records,
 * each layer's channel planes, the layer info padding, the global mask field and the merged image,
 * checking fixed fields with EXPECT and returning what it read. Planes are unpacked by unpack_row,
 * which reports bad PackBits streams as test failures instead of throwing, and unpack_planes,
 * which handles both the per-channel layout of layers and the counts-first layout of the merged
 * image. block then searches a layer's stored extra data for one tagged block. solid, layer and
 * cat build inputs for the tests.
 */
#pragma once
// Small tools shared by the writer's tests: byte strings, images, and a reader that walks a
// written file back into its parts.

#include "psd/document.hpp"
#include "psd/packbits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::psd::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The pixel count is formed in std::size_t, so width times height times 4 is not multiplied in 32
// bits.
inline RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b, std::uint8_t a) {
  RgbaImage image{width, height, {}};
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

// Fields other than name, image and position keep their document::Layer defaults.
inline document::Layer layer(std::string name, RgbaImage image, std::int32_t left = 0,
                             std::int32_t top = 0) {
  document::Layer l;
  l.name = std::move(name);
  l.image = std::move(image);
  l.left = left;
  l.top = top;
  return l;
}

// Unpacks PackBits data of one row; fails the test on a malformed stream.
inline Bytes unpack_row(std::span<const std::uint8_t> packed) {
  Bytes out;
  std::size_t i = 0;
  while (i < packed.size()) {
    // The header byte is signed: 0 to 127 copies the next n+1 bytes, -1 to -127 repeats the next
    // byte 1-n times, so 0xFE (-2) repeats it 3 times and 0x81 (-127) 128 times.
    const auto n = static_cast<std::int8_t>(packed[i++]);
    if (n >= 0) {
      EXPECT_LE(i + n + 1, packed.size());
      out.insert(out.end(), packed.begin() + i, packed.begin() + i + n + 1);
      i += n + 1;
    } else {
      EXPECT_NE(n, -128) << "0x80 is never written";
      EXPECT_LT(i, packed.size());
      out.insert(out.end(), 1 - n, packed[i++]);
    }
  }
  return out;
}

// A big-endian cursor over a written file.
struct Cursor {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;

  // Each reader takes bytes at at, most significant first, and advances at by their count; none
  // checks against the end of data.
  std::uint8_t u8() { return data[at++]; }
  std::uint16_t u16() {
    std::uint16_t v = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    return v;
  }
  // Reinterprets the same two bytes as signed, so 0xFFFF reads as -1.
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint32_t u32() {
    std::uint32_t v = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                      std::uint32_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::string text(std::size_t n) {
    std::string s(data.begin() + at, data.begin() + at + n);
    at += n;
    return s;
  }
  // Returns a view into data, not a copy, so it is valid only while the underlying bytes live.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = data.subspan(at, n);
    at += n;
    return s;
  }
};

// A written file taken apart.
struct ReadLayer {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  // Pairs of channel id and declared data length, in record order.
  std::vector<std::pair<std::int16_t, std::uint32_t>> channel_info;
  std::uint8_t flags = 0;
  std::string pascal_name;
  // The pascal_name is read from inside this buffer, after its first 8 bytes.
  Bytes extra;                // the whole extra data
  std::vector<Bytes> planes;  // unpacked, in record order
};

struct ReadFile {
  std::uint16_t channels = 0;
  std::uint32_t width = 0, height = 0;
  // Counted from just after this field, and used to check that the section ends where it says.
  std::uint32_t section_length = 0;
  std::uint32_t info_length = 0;
  // Stays 0 when the layer info is empty.
  std::int16_t layer_count = 0;
  std::vector<ReadLayer> layers;
  std::vector<Bytes> merged;  // unpacked planes of the merged image
};

// Layer channels each carry their own compression field of 1 and their own row counts; the merged
// image, with counts_first, lists the row counts of every channel before any data, and its one
// compression field is read by the caller.
inline std::vector<Bytes> unpack_planes(Cursor& c, std::size_t channels, std::uint32_t width,
                                        std::uint32_t height, bool counts_first) {
  std::vector<Bytes> planes(channels);
  if (counts_first) {
    std::vector<std::vector<std::uint16_t>> counts(channels);
    for (auto& per : counts)
      for (std::uint32_t y = 0; y < height; ++y)
        per.push_back(c.u16());
    for (std::size_t k = 0; k < channels; ++k)
      for (std::uint32_t y = 0; y < height; ++y) {
        // Each packed row must unpack to exactly width bytes.
        auto row = unpack_row(c.take(counts[k][y]));
        EXPECT_EQ(row.size(), width);
        planes[k].insert(planes[k].end(), row.begin(), row.end());
      }
  } else {
    for (std::size_t k = 0; k < channels; ++k) {
      EXPECT_EQ(c.u16(), 1) << "compression";
      std::vector<std::uint16_t> counts;
      for (std::uint32_t y = 0; y < height; ++y)
        counts.push_back(c.u16());
      for (std::uint32_t y = 0; y < height; ++y) {
        auto row = unpack_row(c.take(counts[y]));
        EXPECT_EQ(row.size(), width);
        planes[k].insert(planes[k].end(), row.begin(), row.end());
      }
    }
  }
  return planes;
}

inline ReadFile read_file(std::span<const std::uint8_t> bytes) {
  ReadFile f;
  Cursor c{bytes};
  // Signature, version 1, six reserved bytes, channels, height before width, depth 8 and colour
  // mode 3, then two sections that must have zero length.
  EXPECT_EQ(c.text(4), "8BPS");
  EXPECT_EQ(c.u16(), 1);
  c.take(6);
  f.channels = c.u16();
  f.height = c.u32();
  f.width = c.u32();
  EXPECT_EQ(c.u16(), 8);
  EXPECT_EQ(c.u16(), 3);
  EXPECT_EQ(c.u32(), 0u);
  EXPECT_EQ(c.u32(), 0u);
  f.section_length = c.u32();
  const std::size_t section_end = c.at + f.section_length;
  f.info_length = c.u32();
  const std::size_t info_start = c.at;
  // A layer info of length 0 holds not even the count.
  if (f.info_length != 0) f.layer_count = c.i16();
  // A negative layer count is walked by its magnitude.
  const int n = f.layer_count < 0 ? -f.layer_count : f.layer_count;
  for (int i = 0; i < n; ++i) {
    ReadLayer l;
    l.top = c.i32();
    l.left = c.i32();
    l.bottom = c.i32();
    l.right = c.i32();
    const std::uint16_t channels = c.u16();
    for (std::uint16_t k = 0; k < channels; ++k) {
      const std::int16_t id = c.i16();
      l.channel_info.emplace_back(id, c.u32());
    }
    // Each record must use blend signature and mode "norm", opacity 255 and clipping 0, then flags
    // and a zero filler byte.
    EXPECT_EQ(c.text(4), "8BIM");
    EXPECT_EQ(c.text(4), "norm");
    EXPECT_EQ(c.u8(), 255);
    EXPECT_EQ(c.u8(), 0);
    l.flags = c.u8();
    EXPECT_EQ(c.u8(), 0);
    const std::uint32_t extra = c.u32();
    auto e = c.take(extra);
    l.extra.assign(e.begin(), e.end());
    Cursor ec{l.extra};
    // Skips the 8 bytes before the length-prefixed name.
    ec.take(8);
    const std::uint8_t name_length = ec.u8();
    l.pascal_name = ec.text(name_length);
    f.layers.push_back(std::move(l));
  }
  // Channel data for all layers follows all records, in the same layer order; each layer must
  // consume exactly the sum of its declared lengths.
  for (auto& l : f.layers) {
    const std::size_t start = c.at;
    l.planes = unpack_planes(c, l.channel_info.size(), static_cast<std::uint32_t>(l.right - l.left),
                             static_cast<std::uint32_t>(l.bottom - l.top), false);
    std::size_t declared = 0;
    for (const auto& [id, length] : l.channel_info)
      declared += length;
    EXPECT_EQ(c.at - start, declared) << "channel lengths";
  }
  // The layer info is padded to a multiple of 4 counted from after its length field, and reading
  // resumes at its declared end.
  EXPECT_EQ((c.at - info_start) % 4, 0u);
  c.at = info_start + f.info_length;
  EXPECT_EQ(c.u32(), 0u) << "global layer mask info";
  EXPECT_EQ(c.at, section_end);
  // The merged image uses compression 1 with all row counts first.
  EXPECT_EQ(c.u16(), 1);
  f.merged = unpack_planes(c, f.channels, f.width, f.height, true);
  EXPECT_EQ(c.at, bytes.size()) << "nothing after the merged image";
  return f;
}

// The extra-data block with `key` ("luni", "lyid", "TySh", ...) of a layer, without its header.
inline std::optional<Bytes> block(const ReadLayer& l, std::string_view key) {
  Cursor c{l.extra};
  c.take(8);
  const std::uint8_t n = c.u8();
  // Skips the rest of the Pascal name, padded so the length byte and the name fill a multiple of
  // 4: for n 5 the pair takes 8 bytes and 7 remain after the length byte.
  c.take((n + 1 + 3) / 4 * 4 - 1);
  // A block needs 12 header bytes (signature, key, length); fewer left ends the search, and the
  // first block whose key matches is returned.
  while (c.at + 12 <= l.extra.size()) {
    EXPECT_EQ(c.text(4), "8BIM");
    const std::string k = c.text(4);
    const std::uint32_t length = c.u32();
    auto body = c.take(length);
    if (k == key) return Bytes(body.begin(), body.end());
  }
  return std::nullopt;
}

}  // namespace tovana::psd::testing
