/*
 * Encodes a solid-colour RGBA image as PNG in memory through libpng's simplified write API.
 */
#pragma once
// Small encoded images for the tests of image nodes, loading and rasterization.
#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tovana::renderer::testing {

// A PNG of one colour.
inline std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height,
                                           std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                           std::uint8_t a = 255) {
  // Four bytes per pixel; starting from size_t keeps width * height * 4 from overflowing 32 bits.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = a;
  }
  png_image image;
  // The simplified API needs a zeroed png_image with its version set before use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // First asks for the encoded size, then writes into a buffer of that size; a row stride of 0
  // means rows packed at width times 4 bytes.
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
  // Trims the buffer to the size actually written.
  out.resize(size);
  return out;
}

}  // namespace tovana::renderer::testing
