#pragma once
// The page that the resample benchmark reduces and the tests compare on: an A4 page at 300 dpi,
// paper with ink strokes and a little noise, a fixed function of its seed.

#include "resize/image.hpp"

#include <cstdint>

namespace tovana::resize::testing {

inline Rgb8 a4_page() {
  Rgb8 image(2480, 3508);
  std::uint32_t s = 7;
  for (std::uint32_t y = 0; y < image.height(); ++y)
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      s = s * 1664525u + 1013904223u;
      const std::uint8_t v = ((x / 37 + y / 53) % 7 == 0) ? 20 : 235;
      for (unsigned c = 0; c < 3; ++c)
        image.at(x, y, c) = std::uint8_t(v + ((s >> (8 * c)) & 15));
    }
  return image;
}

}  // namespace tovana::resize::testing
