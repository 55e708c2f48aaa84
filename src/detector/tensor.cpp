/*
 * Turns an RGB square into planar float input. A 256-entry table of v / 255, built once on first
 * use, maps every byte, and the interleaved pixels are split into three consecutive planes of
 * width * height values each.
 */
#include "detector/tensor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovana::detector {

namespace {

// sample / 255 for every byte value, so that the tensor holds exactly the quotients.
const std::array<float, 256>& unit_samples() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v)
      t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return table;
}

}  // namespace

std::vector<float> image_tensor(const resize::Rgb8& square) {
  const std::size_t pixels = std::size_t{square.width()} * square.height();
  std::vector<float> out(3 * pixels);
  const auto& unit = unit_samples();
  const std::uint8_t* in = square.samples().data();
  float* r = out.data();
  float* g = r + pixels;
  // For a 640 square, pixels = 409600, so green starts at offset 409600 and blue at 819200.
  float* b = g + pixels;
  for (std::size_t p = 0; p < pixels; ++p, in += 3) {
    r[p] = unit[in[0]];
    g[p] = unit[in[1]];
    b[p] = unit[in[2]];
  }
  return out;
}

}  // namespace tovana::detector
