#pragma once
// An 8-bit RGBA raster as the rasterizer delivers it: width × height pixels, 4 bytes each in the
// order R, G, B, A, not premultiplied, rows top to bottom.

#include <cstdint>
#include <vector>

namespace tovana::psd {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // At least width × height × 4 bytes; the writer refuses a raster whose buffer is shorter.
  std::vector<std::uint8_t> pixels;
};

}  // namespace tovana::psd
