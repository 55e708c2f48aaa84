#pragma once
// The general image decoder of the stage work: PNG, JPEG or WebP, told apart by the bytes
// themselves, decoded into the layout the file has (grey, grey with alpha, RGB or RGBA, 8 or 16
// bits per channel). Palette images become RGB or RGBA, and bit depths under 8 become 8; a JPEG is
// grey or RGB.
//
// The bytes come from the project folder and may be anything: the size in the header is checked
// against kMaxDecodedPixels before a pixel is allocated.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tovana::pipeline::images {

inline constexpr std::uint64_t kMaxDecodedPixels = 1ull << 28;
inline constexpr std::uint32_t kMaxDecodedSide = 65'535;

// The decoder's own message on failure, such as "unknown image format" or "image size 70000x10
// exceeds the decoding limits".
tl::expected<resize::AnyImage, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace tovana::pipeline::images
