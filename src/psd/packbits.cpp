#include "psd/packbits.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tovana::psd {
namespace {

constexpr std::size_t kMaxRun = 128;
constexpr std::uint64_t kMaxSide = std::numeric_limits<std::int32_t>::max();

// The number of bytes from `p` up to `end` equal to row[p], counting it. Flat art is mostly long
// runs, so eight bytes are compared at a time.
std::size_t run_length(const std::uint8_t* row, std::size_t p, std::size_t end) {
  const std::uint8_t v = row[p];
  const std::uint64_t pattern = 0x0101010101010101ull * v;
  std::size_t i = p + 1;
  while (i + 8 <= end) {
    std::uint64_t word;
    std::memcpy(&word, row + i, 8);
    const std::uint64_t diff = word ^ pattern;
    if (diff != 0) {
      const int first = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                   : std::countl_zero(diff);
      return i + static_cast<std::size_t>(first / 8) - p;
    }
    i += 8;
  }
  while (i < end && row[i] == v)
    ++i;
  return i - p;
}

bool run_of_three_at(const std::uint8_t* row, std::size_t q, std::size_t width) {
  return q + 2 < width && row[q] == row[q + 1] && row[q] == row[q + 2];
}

// The longest a packed row of `width` bytes can be: all literals of 128 bytes.
std::uint64_t worst_packed_row(std::uint64_t width) {
  return width + (width + 127) / 128;
}

}  // namespace

std::size_t pack_row(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  const std::uint8_t* row = bytes.data();
  const std::size_t width = bytes.size();
  const std::size_t start = out.size();
  std::size_t p = 0;
  while (p < width) {
    if (width - p >= 2) {
      const std::size_t run = run_length(row, p, std::min(width, p + kMaxRun));
      if (run >= 3) {
        out.push_back(static_cast<std::uint8_t>(257 - run));
        out.push_back(row[p]);
        p += run;
        continue;
      }
    }
    std::size_t count = 0;
    for (;;) {
      const std::size_t q = p + count;
      if (q == width - 1) {
        ++count;
        break;
      }
      if (run_of_three_at(row, q, width)) break;
      ++count;
      if (count == kMaxRun) break;
    }
    out.push_back(static_cast<std::uint8_t>(count - 1));
    out.insert(out.end(), row + p, row + p + count);
    p += count;
  }
  return out.size() - start;
}

tl::expected<std::vector<EncodedChannel>, PsdExportError> encode_image_rle(
    const RgbaImage& image, std::span<const std::size_t> channels, std::string_view label) {
  const std::uint64_t width = image.width;
  const std::uint64_t height = image.height;
  // A side of 0 would let a raster without pixels ask for billions of row counts.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      width * height > image.pixels.size() / 4) {
    return tl::make_unexpected(
        PsdExportError::invalid_layer_bounds(std::string(label), width, height));
  }
  static constexpr std::int16_t kIds[4] = {0, 1, 2, -1};
  std::vector<EncodedChannel> out(channels.size());
  for (std::size_t k = 0; k < channels.size(); ++k) {
    TOVANA_ASSERT(channels[k] < 4);
    out[k].id = kIds[channels[k]];
    out[k].rows = image.height;
    out[k].bytes.assign(2 * height, 0);
  }

  const std::size_t w = image.width;
  std::vector<std::uint8_t> row(w);
  const std::uint8_t* pixels = image.pixels.data();
  auto encode = [&](std::size_t k, std::size_t y) -> tl::expected<void, PsdExportError> {
    const std::uint8_t* src = pixels + y * w * 4 + channels[k];
    for (std::size_t x = 0; x < w; ++x)
      row[x] = src[4 * x];
    auto& bytes = out[k].bytes;
    const std::size_t length = pack_row(row, bytes);
    if (length > kMaxPackedRow) {
      return tl::make_unexpected(
          PsdExportError::invalid_channel_encoding(std::string(label), y, length));
    }
    bytes[2 * y] = static_cast<std::uint8_t>(length >> 8);
    bytes[2 * y + 1] = static_cast<std::uint8_t>(length);
    return {};
  };

  if (worst_packed_row(width) <= kMaxPackedRow) {
    // No row can fail, so each row of pixels is visited once for all its channels while it is
    // in cache.
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t k = 0; k < channels.size(); ++k) {
        auto done = encode(k, y);
        TOVANA_ASSERT(done.has_value());
      }
    }
  } else {
    // The failure to report is the first row of the first channel in list order.
    for (std::size_t k = 0; k < channels.size(); ++k) {
      for (std::size_t y = 0; y < height; ++y) {
        TRY(encode(k, y));
      }
    }
  }
  return out;
}

}  // namespace tovana::psd
