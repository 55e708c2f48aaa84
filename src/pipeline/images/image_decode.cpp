/*
 * Decodes PNG, JPEG or WebP bytes into an AnyImage after checking the header against size limits.
 * decode picks the format from the bytes. Each decoder then reads the header into a Layout, checks
 * it with within_limits and a check of the data length, and only then sets room aside in Rows and
 * decodes row by row into it. finish wraps the samples in the Image type that matches the channel
 * count and depth. The PNG and JPEG decoders run under setjmp, so their frames hold only plain
 * structs, while Rows and the message buffers live in the callers; failures come back as the text
 * left in those buffers.
 */
#include "pipeline/images/image_decode.hpp"

#include "renderer/frame/image_format.hpp"
#include "renderer/frame/image_guards.hpp"
#include "renderer/frame/jpeg_failure.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace tovana::pipeline::images {
namespace {

using resize::AnyImage;
using resize::Image;

// The header as the decoded rows will have it, after the expansions below.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Rows accepts only 1 to 4 channels.
  unsigned channels = 0;
  unsigned depth = 0;  // bits per channel
};

// Writes the decoder's message when the decoded image would be beyond the limits.
bool within_limits(const Layout& layout, char* message, std::size_t capacity) {
  // The product is taken in 64 bits. For example, 20000x20000 RGB at 8 bits is 1.2e9 bytes, which
  // is over 2^30 and so refused.
  const std::uint64_t bytes =
      std::uint64_t{layout.width} * layout.height * layout.channels * (layout.depth / 8);
  if (layout.width == 0 || layout.height == 0 || layout.width > kMaxDecodedSide ||
      layout.height > kMaxDecodedSide || bytes > kMaxDecodedBytes) {
    std::snprintf(message, capacity, "image size %ux%u exceeds the decoding limits", layout.width,
                  layout.height);
    return false;
  }
  return true;
}

// The decoded image, growing a row at a time. Its whole size is set aside as address space once
// the header has passed its checks, but a row becomes memory only when the decoder writes it, so a
// file that ends early fails having used the memory of the rows it held; and the rows are the
// image's own samples, never copied.
class Rows {
 public:
  // False for a layout of no image type, or when the address space cannot be had.
  bool start(const Layout& layout) noexcept {
    // Any other layout has no Image type in image_of.
    if (layout.channels < 1 || layout.channels > 4 || (layout.depth != 8 && layout.depth != 16))
      return false;
    layout_ = layout;
    // This counts samples per row, not bytes; row_bytes scales it by the sample width.
    row_samples_ = std::size_t{layout.width} * layout.channels;
    try {
      if (wide()) {
        // reserve leaves the size at 0. Because the later resizes stay within this capacity, there
        // is no reallocation, and row pointers handed to the decoder stay valid. A failed
        // reservation throws bad_alloc, which is turned into false.
        wide_.reserve(row_samples_ * layout.height);
      } else {
        narrow_.reserve(row_samples_ * layout.height);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  std::size_t row_bytes() const { return row_samples_ * (layout_.depth / 8); }

  // Row y, with every row above it made part of the image. Allocates nothing: the room is there.
  std::uint8_t* row(std::uint32_t y) noexcept {
    // For example, with width 10 and 3 channels, row_samples_ is 30: row(2) needs 90 samples and
    // returns offset 60.
    const std::size_t needed = row_samples_ * (std::size_t{y} + 1);
    if (wide()) {
      // resize zero-fills every row up to y, so rows the decoder skips are defined.
      if (wide_.size() < needed) wide_.resize(needed);
      // 16-bit rows are handed out as bytes; row_bytes doubles their length to match.
      return reinterpret_cast<std::uint8_t*>(wide_.data() + row_samples_ * y);
    }
    if (narrow_.size() < needed) narrow_.resize(needed);
    return narrow_.data() + row_samples_ * y;
  }

  AnyImage finish() && {
    // Touching the last row makes the vector hold exactly width × height × channels samples, even
    // if decoding wrote fewer rows.
    if (layout_.height > 0) row(layout_.height - 1);
    return wide() ? image_of(std::move(wide_)) : image_of(std::move(narrow_));
  }

 private:
  bool wide() const { return layout_.depth == 16; }

  template <class T>
  AnyImage image_of(std::vector<T> samples) const {
    const std::uint32_t w = layout_.width;
    const std::uint32_t h = layout_.height;
    switch (layout_.channels) {
      case 1:
        return Image<T, 1>(w, h, std::move(samples));
      case 2:
        return Image<T, 2>(w, h, std::move(samples));
      case 3:
        return Image<T, 3>(w, h, std::move(samples));
      // Only 4 channels reach this case, since start admits 1 to 4.
      default:
        return Image<T, 4>(w, h, std::move(samples));
    }
  }

  Layout layout_;
  std::size_t row_samples_ = 0;
  std::vector<std::uint8_t> narrow_;
  std::vector<std::uint16_t> wide_;
};

// ---- PNG ----
// libpng reports errors by jumping back to the setjmp of the decoding function, so nothing with a
// destructor lives in its frame; the rows live in the caller's.

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  // This is the read offset into data; it never passes size.
  std::size_t at;
  // Filled by png_fail or by png_decode's own checks, and returned as the error text.
  char message[200];
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // size - at cannot wrap because at ≤ size. png_error ends in png_fail, which jumps out.
  if (length > source->size - source->at) png_error(png, "PNG data is truncated");
  std::memcpy(out, source->data + source->at, length);
  source->at += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  // Longer messages are cut to fit the buffer.
  std::snprintf(source->message, sizeof source->message, "%s", message);
  // Control returns to the setjmp in png_decode with a nonzero value.
  png_longjmp(png, 1);
}

// libpng's warnings are dropped.
void png_quiet(png_structp, png_const_charp) {}

bool png_decode(PngSource& source, Rows& rows) {
  // Passing source as the error pointer lets png_fail find the message buffer.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_quiet);
  if (png == nullptr) {
    std::snprintf(source.message, sizeof source.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when set. Every later libpng error lands here with a nonzero value, and the
  // structs are destroyed before returning false.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  // With these limits, png_read_info itself rejects headers whose sides exceed kMaxDecodedSide.
  png_set_user_limits(png, kMaxDecodedSide, kMaxDecodedSide);
  png_set_read_fn(png, &source, png_read_memory);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // The expansions below leave only 8- or 16-bit grey, grey with alpha, RGB or RGBA.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // A tRNS chunk becomes a real alpha channel, which adds one channel.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);  // samples in the machine's order
  // This is 1 for a plain image and 7 for an Adam7 one. Each pass revisits every row and merges
  // its pixels into what the earlier passes left there, which is why the rows persist between
  // passes.
  const int passes = png_set_interlace_handling(png);
  // This must come before the getters below so that they report the layout after the expansions.
  png_read_update_info(png, info);
  Layout layout;
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.depth = png_get_bit_depth(png, info);
  bool admitted = within_limits(layout, source.message, sizeof source.message);
  // When png_data_holds refuses the bytes for this header, decoding stops before any room is set
  // aside.
  if (admitted && !renderer::images::png_data_holds({source.data, source.size})) {
    std::snprintf(source.message, sizeof source.message,
                  "PNG data is too short for an image of %ux%u", layout.width, layout.height);
    admitted = false;
  }
  // The row sizes must agree so each png_read_row fills exactly one Rows row. For example, width
  // 100 RGB at 16 bits is 600 bytes on both sides.
  if (admitted && (!rows.start(layout) || rows.row_bytes() != png_get_rowbytes(png, info))) {
    std::snprintf(source.message, sizeof source.message,
                  "unsupported PNG layout of %u channels of %u bits", layout.channels,
                  layout.depth);
    admitted = false;
  }
  // This error path is not a libpng error, so the structs are destroyed here without a jump; the
  // message is already set.
  if (!admitted) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < layout.height; ++y)
      png_read_row(png, rows.row(y), nullptr);
  }
  // This reads the rest of the stream after the image data. Errors found there still jump to the
  // setjmp above.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

tl::expected<AnyImage, std::string> decode_png(std::span<const std::uint8_t> b) {
  // The message starts zeroed and the read offset starts at 0.
  PngSource source{b.data(), b.size(), 0, {}};
  Rows rows;
  if (!png_decode(source, rows)) return tl::make_unexpected(std::string(source.message));
  return std::move(rows).finish();
}

// ---- JPEG ----

using renderer::images::JpegFailure;

// As for PNG: nothing with a destructor lives in this frame.
bool jpeg_decode(std::span<const std::uint8_t> b, JpegFailure& failure, Rows& rows) {
  jpeg_decompress_struct info;
  // libjpeg errors go through the manager built from failure, which jumps to failure.jump with the
  // text in failure.message.
  info.err = renderer::images::jpeg_errors(failure);
  // libjpeg passes its warnings and trace messages to emit_message, which is set to
  // refuse_truncated_jpeg here.
  failure.manager.emit_message = renderer::images::refuse_truncated_jpeg;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
  // TRUE makes a stream without an image an error. The header fills image_width, image_height and
  // jpeg_color_space.
  jpeg_read_header(&info, TRUE);
  // CMYK and YCCK are refused because only grey or RGB output is produced.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    std::snprintf(failure.message, sizeof failure.message, "unsupported JPEG colour space");
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Grey stays grey; every other accepted colour space is converted to RGB.
  info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  Layout layout;
  layout.width = info.image_width;
  layout.height = info.image_height;
  layout.channels = info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  layout.depth = 8;
  bool admitted = within_limits(layout, failure.message, sizeof failure.message);
  if (admitted && !renderer::images::jpeg_data_holds(info, b.size())) {
    std::snprintf(failure.message, sizeof failure.message,
                  "JPEG data is too short for an image of %ux%u", layout.width, layout.height);
    admitted = false;
  }
  if (admitted && !rows.start(layout)) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    admitted = false;
  }
  if (!admitted) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Decompression starts only after the checks and the reservation have passed.
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rows.row(info.output_scanline);
    // Each call writes one scanline straight into the image and advances output_scanline.
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

tl::expected<AnyImage, std::string> decode_jpeg(std::span<const std::uint8_t> b) {
  // The message stays empty unless a check or libjpeg writes one.
  JpegFailure failure{};
  Rows rows;
  if (!jpeg_decode(b, failure, rows)) return tl::make_unexpected(std::string(failure.message));
  return std::move(rows).finish();
}

// ---- WebP ----

tl::expected<AnyImage, std::string> decode_webp(std::span<const std::uint8_t> b) {
  WebPBitstreamFeatures features;
  // Non-positive sides are refused before they are cast to unsigned.
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    return tl::make_unexpected(std::string("invalid WebP header"));
  }
  Layout layout{static_cast<std::uint32_t>(features.width),
                static_cast<std::uint32_t>(features.height), features.has_alpha ? 4u : 3u, 8};
  char message[200];
  if (!within_limits(layout, message, sizeof message))
    return tl::make_unexpected(std::string(message));
  const std::size_t size = std::size_t{layout.width} * layout.height * layout.channels;
  // Above kUnprovenBytes, check_webp must vouch for the bitstream before the whole buffer is
  // allocated. Smaller images are decoded directly.
  if (size > renderer::images::kUnprovenBytes) {
    switch (renderer::images::check_webp(b, layout.width, layout.height)) {
      case renderer::images::WebpCheck::kSound:
        break;
      case renderer::images::WebpCheck::kTruncated:
        return tl::make_unexpected(std::string("WebP data is truncated"));
      case renderer::images::WebpCheck::kInvalid:
        return tl::make_unexpected(std::string("invalid WebP data"));
    }
  }
  // Unlike PNG and JPEG, WebP is decoded in one call into the full buffer.
  std::vector<std::uint8_t> pixels(size);
  // Rows are packed tight. The int cannot overflow, since the width is at most 65535 and there are
  // at most 4 channels, giving 262140.
  const int stride = static_cast<int>(layout.width * layout.channels);
  const std::uint8_t* done =
      features.has_alpha
          ? WebPDecodeRGBAInto(b.data(), b.size(), pixels.data(), pixels.size(), stride)
          : WebPDecodeRGBInto(b.data(), b.size(), pixels.data(), pixels.size(), stride);
  // libwebp returns null when decoding into the buffer fails.
  if (done == nullptr) return tl::make_unexpected(std::string("invalid WebP data"));
  if (features.has_alpha)
    return Image<std::uint8_t, 4>(layout.width, layout.height, std::move(pixels));
  return Image<std::uint8_t, 3>(layout.width, layout.height, std::move(pixels));
}

}  // namespace

tl::expected<AnyImage, std::string> decode(std::span<const std::uint8_t> bytes) {
  using renderer::images::Format;
  // guess_format inspects the bytes themselves, not a file name.
  const std::optional<Format> format = renderer::images::guess_format(bytes);
  if (!format) return tl::make_unexpected(std::string("unknown image format"));
  // Any format that is neither PNG nor JPEG goes to the WebP decoder.
  return *format == Format::kPng    ? decode_png(bytes)
         : *format == Format::kJpeg ? decode_jpeg(bytes)
                                    : decode_webp(bytes);
}

}  // namespace tovana::pipeline::images
