#pragma once
// Hostile encoded images, built in place: headers that claim far more pixels than their data
// holds, and a real bomb. The decoders' tests and their memory benchmark share them.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace tovana::renderer::testing {

inline void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A PNG written row by row through libpng; `row(y, out)` fills row y of png_get_rowbytes bytes.
// Rows of 16-bit samples are in the file's order, the most significant byte first. Runs of one
// byte compress as well as deflate can, and quickly, with the default strategy.
inline std::vector<std::uint8_t> write_png(
    std::uint32_t width, std::uint32_t height, int depth, int colour_type, bool interlaced,
    const std::function<void(std::uint32_t, std::uint8_t*)>& row, int strategy = Z_RLE) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write");
  }
  auto sink = [](png_structp p, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
    bytes->insert(bytes->end(), data, data + length);
  };
  png_set_write_fn(png, &out, sink, nullptr);
  png_set_IHDR(png, info, width, height, depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_set_compression_strategy(png, strategy);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_write_info(png, info);
  std::vector<std::uint8_t> line(png_get_rowbytes(png, info));
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      row(y, line.data());
      png_write_row(png, line.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A 1x1 PNG of the given depth and colour type whose header then claims width x height, with the
// header's checksum made right again: a file of a few hundred bytes at most.
inline std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height, int depth,
                                              int colour_type) {
  std::vector<std::uint8_t> bytes =
      write_png(1, 1, depth, colour_type, false, [](std::uint32_t, std::uint8_t*) {});
  put_be32(bytes, 16, width);
  put_be32(bytes, 20, height);
  put_be32(bytes, 29, static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17)));
  return bytes;
}

// A real PNG bomb: a large all-zero image, compressed about a thousandfold (or eightfold with
// Z_HUFFMAN_ONLY, for a file that stays plausible when cut short).
inline std::vector<std::uint8_t> png_bomb(std::uint32_t width, std::uint32_t height, int depth,
                                          int colour_type, int strategy = Z_RLE) {
  return write_png(
      width, height, depth, colour_type, false, [](std::uint32_t, std::uint8_t*) {}, strategy);
}

// A JPEG of `components` (1 or 3) channels whose pixel at (x, y) is `pixel(x, y, channel)`.
inline std::vector<std::uint8_t> write_jpeg(
    std::uint32_t width, std::uint32_t height, int components,
    const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& pixel) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * components);
  while (info.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c)
        row[std::size_t{x} * components + c] = pixel(x, info.next_scanline, c);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// An RGB JPEG whose frame header claims width x height while its data holds only the first 16
// rows, and ends without its end marker.
inline std::vector<std::uint8_t> jpeg_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes =
      write_jpeg(width, 16, 3, [](std::uint32_t, std::uint32_t, int) { return 128; });
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
      bytes[i + 6] = static_cast<std::uint8_t>(height);
      break;
    }
  }
  bytes.resize(bytes.size() - 2);
  return bytes;
}

// A small lossy WebP whose frame header then claims width x height (each at most 16383).
inline std::vector<std::uint8_t> webp_claiming(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> rgb(16 * 16 * 3, 90);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), 16, 16, 16 * 3, 75, &encoded);
  std::vector<std::uint8_t> bytes(encoded, encoded + size);
  WebPFree(encoded);
  // RIFF, size, WEBP, then the "VP8 " chunk: its size, the frame tag and start code, and the
  // two sides of 14 bits each, little-endian.
  if (bytes.size() < 30 || std::memcmp(bytes.data() + 12, "VP8 ", 4) != 0) {
    throw std::runtime_error("webp layout");
  }
  bytes[26] = static_cast<std::uint8_t>(width);
  bytes[27] = static_cast<std::uint8_t>(width >> 8);
  bytes[28] = static_cast<std::uint8_t>(height);
  bytes[29] = static_cast<std::uint8_t>(height >> 8);
  return bytes;
}

}  // namespace tovana::renderer::testing
