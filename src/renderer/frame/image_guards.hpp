#pragma once
// What every decoder of untrusted image bytes asks before it sets room aside for pixels: could the
// data present hold the size its header declares at all? A header costs a few bytes to forge, so
// the room is granted only to what the data could prove. The renderer's page images and the
// pipeline's decoder share these; they differ only in the layout they give back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace tovana::renderer::images {

// Whether the IDAT chunks present in `png` could inflate to the pixels its IHDR declares: deflate
// codes at best 258 bytes in two bits, so no stream holds more than 1032 times its own length.
// Bytes without a whole IHDR pass, for the decoder to refuse in its own words.
bool png_data_holds(std::span<const std::uint8_t> png);

// Whether a JPEG whose header has been read could code every block of its frame in the bytes it
// has: with Huffman coding each block takes at least one bit in the first scan that reaches it.
// Arithmetic coding has no such floor and always passes.
bool jpeg_data_holds(const jpeg_decompress_struct& info, std::size_t file_bytes);

// For emit_message: turns libjpeg's warning that the data ended early into a failure through
// error_exit ("Premature end of JPEG file"). libjpeg itself pads the missing rows with grey.
void refuse_truncated_jpeg(j_common_ptr info, int level);

// Room up to this much is set aside on the header's word alone where proving the data first would
// cost a second decoding (libwebp and libpng's simplified reader want the whole buffer before the
// first row): a file that lies about its size then costs at most this much.
inline constexpr std::uint64_t kUnprovenBytes = std::uint64_t{64} << 20;

enum class WebpCheck { kSound, kTruncated, kInvalid };

// Decodes the whole of a WebP while writing out one pixel only, so that data that is cut short or
// damaged fails before the caller sets room aside for all of it. Costs a second decoding of a sound
// file (libwebp offers no way to decode rows into a buffer that grows with them), so it is for
// images beyond kUnprovenBytes.
WebpCheck check_webp(std::span<const std::uint8_t> webp, std::uint32_t width, std::uint32_t height);

}  // namespace tovana::renderer::images
