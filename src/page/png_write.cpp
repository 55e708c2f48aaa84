/*
 * Encodes tightly packed 8-bit pixels as PNG bytes in memory through libpng's simplified API. It
 * first asks libpng for the encoded size, then writes into a buffer of exactly that size. On
 * either failure it frees libpng's state for the image and returns libpng's message.
 */
#include "page/png_write.hpp"

#include "base/panic.hpp"

#include <png.h>

#include <cstring>

namespace tovana::page {

tl::expected<std::vector<std::uint8_t>, std::string> write_png(
    std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
    unsigned channels) {
  TOVANA_ASSERT(channels == 1 || channels == 3 || channels == 4);
  TOVANA_ASSERT(samples.size() == std::uint64_t{width} * height * channels);
  png_image header;
  // The simplified API expects every field it does not set, `opaque` included, to start zeroed.
  std::memset(&header, 0, sizeof header);
  header.version = PNG_IMAGE_VERSION;
  header.width = width;
  header.height = height;
  header.format = channels == 1   ? PNG_FORMAT_GRAY
                  : channels == 3 ? PNG_FORMAT_RGB
                                  : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A row stride of 0 tells libpng the rows are packed with no padding.
  if (!png_image_write_get_memory_size(header, size, 0, samples.data(), 0, nullptr)) {
    std::string message = header.message;
    png_image_free(&header);
    return tl::make_unexpected(std::move(message));
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&header, bytes.data(), &size, 0, samples.data(), 0, nullptr)) {
    std::string message = header.message;
    png_image_free(&header);
    return tl::make_unexpected(std::move(message));
  }
  // Shrinks the buffer to the byte count libpng reports as written.
  bytes.resize(size);
  return bytes;
}

}  // namespace tovana::page
