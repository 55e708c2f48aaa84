#pragma once
// PackBits, the run-length compression of PSD channel data, and the channels of an RGBA raster
// encoded with it.
//
// Each row of a channel is packed on its own: a run of 3 to 128 equal bytes becomes the byte
// 1 − length and the value; everything else goes into literals of up to 128 bytes (the byte
// length − 1, then the bytes). Runs of two stay inside literals, and 0x80 is never written.

#include "psd/error.hpp"
#include "psd/rgba_image.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::psd {

// The longest packed row that a row's 16-bit byte count can hold.
inline constexpr std::size_t kMaxPackedRow = 65535;

// One channel of an image, ready to follow its compression field: the packed length of every
// row (unsigned 16-bit, big-endian), then the packed rows in order.
struct EncodedChannel {
  std::int16_t id = 0;  // 0 red, 1 green, 2 blue, −1 alpha
  std::vector<std::uint8_t> bytes;
  std::uint32_t rows = 0;

  // The row counts and the rows apart, for the merged image, which lists every channel's counts
  // before the first channel's rows.
  std::span<const std::uint8_t> row_counts() const { return {bytes.data(), 2 * std::size_t{rows}}; }
  std::span<const std::uint8_t> packed_rows() const {
    return std::span<const std::uint8_t>(bytes).subspan(2 * std::size_t{rows});
  }
};

// Appends the PackBits form of `row` to `out` and returns its length.
std::size_t pack_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out);

// The channels of `image` at the RGBA indices `channels` (0 red … 3 alpha), in that order.
// `label` names the image in errors: the layer's name, or "Merged Composite". Fails with
// InvalidLayerBounds when the buffer is shorter than the size says, and with
// InvalidChannelEncoding for the first row (of the first channel in list order) whose packed
// form is longer than 65535 bytes.
tl::expected<std::vector<EncodedChannel>, PsdExportError> encode_image_rle(
    const RgbaImage& image, std::span<const std::size_t> channels, std::string_view label);

}  // namespace tovana::psd
