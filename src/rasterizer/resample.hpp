#pragma once
// Resampling of 8-bit RGBA images by number: 0 nearest neighbour, 1 triangle (bilinear, radius 1),
// 2 Catmull-Rom (radius 2), 3 Gaussian (radius 3), 4 Lanczos with three lobes (radius 3). Filters
// 1 to 4 are separable convolutions whose kernels widen by the scale when shrinking.
//
// The channels are filtered as they are stored. Premultiplied images, which is what the
// rasterizer renders, are thereby weighted by alpha exactly once; colour is then kept within
// alpha, since kernels with negative lobes can overshoot it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tovana::rasterizer {

inline constexpr std::uint8_t kFilterNearest = 0;
inline constexpr std::uint8_t kFilterTriangle = 1;
inline constexpr std::uint8_t kFilterCatmullRom = 2;
inline constexpr std::uint8_t kFilterGaussian = 3;
inline constexpr std::uint8_t kFilterLanczos3 = 4;

// `pixels` holds sw × sh premultiplied pixels, sw × 4 bytes per row. Fails for an unknown filter
// or an empty size.
tl::expected<std::vector<std::uint8_t>, std::string> resample_rgba8(
    std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
    std::uint32_t dh, std::uint8_t filter);

}  // namespace tovana::rasterizer
