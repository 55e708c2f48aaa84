#include "pipeline/images/image_decode.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tovana::pipeline::images {
namespace {

using resize::AnyImage;
using resize::Image;

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
  if (b.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

bool is_png(std::span<const std::uint8_t> b) {
  return starts_with(b, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
}
bool is_jpeg(std::span<const std::uint8_t> b) {
  return starts_with(b, {0xff, 0xd8, 0xff});
}
bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

tl::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxDecodedSide || height > kMaxDecodedSide ||
      width * height > kMaxDecodedPixels) {
    return tl::make_unexpected(
        fmt::format("image size {}x{} exceeds the decoding limits", width, height));
  }
  return {};
}

// The header as the decoded rows will have it, after the expansions below.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  unsigned depth = 0;  // bits per channel
};

// ---- PNG ----
// libpng reports errors by jumping back to the setjmp of the reading function, so nothing with a
// destructor lives in the frames below; the pixel buffer is allocated by the caller in between
// two passes.

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  char message[200];
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->at) png_error(png, "PNG data is truncated");
  std::memcpy(out, source->data + source->at, length);
  source->at += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Reads the header, and the rows into `pixels` (sized by the caller from the first pass's layout)
// when it is given.
bool png_pass(PngSource& source, Layout& layout, std::uint8_t* pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_quiet);
  if (png == nullptr) {
    std::snprintf(source.message, sizeof source.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Set before anything can jump, so that the failure path frees it.
  png_bytepp volatile row_pointers = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (row_pointers != nullptr) png_free(png, row_pointers);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxDecodedSide, kMaxDecodedSide);
  png_set_read_fn(png, &source, png_read_memory);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);  // samples in the machine's order
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.depth = png_get_bit_depth(png, info);
  if (pixels != nullptr) {
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    row_pointers = static_cast<png_bytepp>(
        png_malloc(png, sizeof(png_bytep) * static_cast<std::size_t>(layout.height)));
    for (std::uint32_t y = 0; y < layout.height; ++y)
      row_pointers[y] = pixels + y * row_bytes;
    png_read_image(png, row_pointers);
    png_read_end(png, nullptr);
    png_free(png, row_pointers);
    row_pointers = nullptr;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

template <class T, unsigned C>
AnyImage as_image(const Layout& layout, std::vector<std::uint8_t>& bytes) {
  std::vector<T> samples(std::size_t{layout.width} * layout.height * C);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(T));
  bytes = {};
  return Image<T, C>(layout.width, layout.height, std::move(samples));
}

tl::expected<AnyImage, std::string> to_image(const Layout& layout,
                                             std::vector<std::uint8_t>& bytes) {
  const bool wide = layout.depth == 16;
  switch (layout.channels) {
    case 1:
      return wide ? as_image<std::uint16_t, 1>(layout, bytes)
                  : as_image<std::uint8_t, 1>(layout, bytes);
    case 2:
      return wide ? as_image<std::uint16_t, 2>(layout, bytes)
                  : as_image<std::uint8_t, 2>(layout, bytes);
    case 3:
      return wide ? as_image<std::uint16_t, 3>(layout, bytes)
                  : as_image<std::uint8_t, 3>(layout, bytes);
    case 4:
      return wide ? as_image<std::uint16_t, 4>(layout, bytes)
                  : as_image<std::uint8_t, 4>(layout, bytes);
    default:
      return tl::make_unexpected(fmt::format("unsupported layout of {} channels", layout.channels));
  }
}

std::size_t buffer_size(const Layout& layout) {
  return std::size_t{layout.width} * layout.height * layout.channels * (layout.depth / 8);
}

tl::expected<AnyImage, std::string> decode_png(std::span<const std::uint8_t> b) {
  PngSource source{b.data(), b.size(), 0, {}};
  Layout layout;
  if (!png_pass(source, layout, nullptr)) return tl::make_unexpected(std::string(source.message));
  if (auto fits = check_size(layout.width, layout.height); !fits)
    return tl::make_unexpected(fits.error());
  if (layout.depth != 8 && layout.depth != 16) {
    return tl::make_unexpected(fmt::format("unsupported PNG bit depth {}", layout.depth));
  }
  std::vector<std::uint8_t> pixels(buffer_size(layout));
  source.at = 0;
  Layout read;
  if (!png_pass(source, read, pixels.data()))
    return tl::make_unexpected(std::string(source.message));
  return to_image(layout, pixels);
}

// ---- JPEG ----

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  failure->manager.format_message(info, failure->message);
  std::longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The same two passes as for PNG.
bool jpeg_pass(std::span<const std::uint8_t> b, JpegFailure& failure, Layout& layout,
               std::uint8_t* pixels) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_quiet;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    std::snprintf(failure.message, sizeof failure.message, "unsupported JPEG colour space");
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  layout.width = info.image_width;
  layout.height = info.image_height;
  layout.channels = info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  layout.depth = 8;
  if (pixels != nullptr) {
    jpeg_start_decompress(&info);
    const std::size_t row_bytes = std::size_t{layout.width} * layout.channels;
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels + info.output_scanline * row_bytes;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return true;
}

tl::expected<AnyImage, std::string> decode_jpeg(std::span<const std::uint8_t> b) {
  JpegFailure failure{};
  Layout layout;
  if (!jpeg_pass(b, failure, layout, nullptr))
    return tl::make_unexpected(std::string(failure.message));
  if (auto fits = check_size(layout.width, layout.height); !fits)
    return tl::make_unexpected(fits.error());
  std::vector<std::uint8_t> pixels(buffer_size(layout));
  Layout read;
  if (!jpeg_pass(b, failure, read, pixels.data()))
    return tl::make_unexpected(std::string(failure.message));
  return to_image(layout, pixels);
}

// ---- WebP ----

tl::expected<AnyImage, std::string> decode_webp(std::span<const std::uint8_t> b) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) {
    return tl::make_unexpected(std::string("invalid WebP header"));
  }
  if (auto fits = check_size(static_cast<std::uint64_t>(features.width),
                             static_cast<std::uint64_t>(features.height));
      !fits) {
    return tl::make_unexpected(fits.error());
  }
  Layout layout{static_cast<std::uint32_t>(features.width),
                static_cast<std::uint32_t>(features.height), features.has_alpha ? 4u : 3u, 8};
  std::vector<std::uint8_t> pixels(buffer_size(layout));
  const int stride = static_cast<int>(layout.width * layout.channels);
  const std::uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(b.data(), b.size(), pixels.data(), pixels.size(), stride)
          : WebPDecodeRGBInto(b.data(), b.size(), pixels.data(), pixels.size(), stride);
  if (done == nullptr) return tl::make_unexpected(std::string("invalid WebP data"));
  return to_image(layout, pixels);
}

}  // namespace

tl::expected<AnyImage, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (is_png(bytes)) return decode_png(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  if (is_webp(bytes)) return decode_webp(bytes);
  return tl::make_unexpected(std::string("unknown image format"));
}

}  // namespace tovana::pipeline::images
