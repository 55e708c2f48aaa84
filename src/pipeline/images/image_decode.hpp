#pragma once
// The general image decoder of the stage work: PNG, JPEG or WebP, told apart by the bytes
// themselves, decoded into the layout the file has (grey, grey with alpha, RGB or RGBA, 8 or 16
// bits per channel). Palette images become RGB or RGBA, and bit depths under 8 become 8; a JPEG is
// grey or RGB.
//
// The bytes come from the project folder and may be anything. The decoded size (samples, not
// pixels: a 16-bit RGBA pixel weighs eight times a grey one) is checked against kMaxDecodedBytes,
// and the header against what the data present could hold, before room is set aside for pixels;
// rows are then decoded straight into the image, so that a file cut short fails having used the
// memory of the rows it held.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tovana::pipeline::images {

inline constexpr std::uint64_t kMaxDecodedBytes = 1ull << 30;
inline constexpr std::uint32_t kMaxDecodedSide = 65'535;

// The decoder's own message on failure, such as "unknown image format", "image size 70000x10
// exceeds the decoding limits", "PNG data is too short for an image of {}x{}" (likewise JPEG),
// "WebP data is truncated", or libjpeg's "Premature end of JPEG file".
tl::expected<resize::AnyImage, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace tovana::pipeline::images
