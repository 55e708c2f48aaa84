/*
 * Builds small synthetic pages for tests: solid RGB or grey images, filled axis-aligned rectangles
 * and rectangle polygons. It also prints Box values in gtest failure messages.
 */
#pragma once
// Small synthetic pages for the page-analysis tests.

#include "page/types.hpp"

#include <cstdint>
#include <ostream>

namespace tovana::page::testing {

// Fills every sample of every channel with v; the default of 255 gives a white page.
inline Rgb8 rgb_page(std::uint32_t w, std::uint32_t h, std::uint8_t v = 255) {
  Rgb8 image(w, h);
  std::fill(image.samples().begin(), image.samples().end(), v);
  return image;
}

// Fills the half-open rectangle [x0, x1) × [y0, y1) with one colour, so x1 ≤ x0 or y1 ≤ y0 paints
// nothing.
inline void paint(Rgb8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                  std::uint32_t y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      image.at(x, y, 0) = r;
      image.at(x, y, 1) = g;
      image.at(x, y, 2) = b;
    }
}

inline void paint(Rgb8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                  std::uint32_t y1, std::uint8_t v) {
  paint(image, x0, y0, x1, y1, v, v, v);
}

inline Grey8 grey_page(std::uint32_t w, std::uint32_t h, std::uint8_t v = 255) {
  Grey8 image(w, h);
  std::fill(image.samples().begin(), image.samples().end(), v);
  return image;
}

inline void paint(Grey8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                  std::uint32_t y1, std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      image.at(x, y) = v;
}

// Corners run top-left, top-right, bottom-right, bottom-left, in image coordinates where y grows
// downward.
inline Polygon rect_polygon(float x0, float y0, float x1, float y1) {
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

}  // namespace tovana::page::testing

namespace tovana::page {
// gtest finds PrintTo by argument-dependent lookup, so it has to sit in Box's namespace to format
// Box in failure messages.
inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "(" << b.x0 << ", " << b.y0 << ")-(" << b.x1 << ", " << b.y1 << ")";
}
}  // namespace tovana::page
