/*
 * Checks a redrawn crop's bytes before decoding them. guess_format picks PNG, JPEG or WebP from
 * the content, and a header reader for that format gives the width and height without decoding any
 * pixel. Only a size within kMaxRedrawnPixels goes on to images::decode. Each step fails with its
 * own message, so an unknown format, an unreadable header, an oversized image and a failed decode
 * can be told apart.
 */
#include "pipeline/stages/cleaning/redrawn.hpp"

#include "pipeline/images/image_decode.hpp"
#include "renderer/frame/image_format.hpp"
#include "renderer/frame/jpeg_failure.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace tovana::pipeline::stages::service::clean {
namespace {

using Size = std::pair<std::uint64_t, std::uint64_t>;

// Reads four bytes most significant first, the order PNG stores its sizes in: 00 00 01 F4 gives
// 500.
std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::optional<Size> png_size(std::span<const std::uint8_t> b) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  // Width sits at offset 16 and height at 20, after the 8-byte signature and the chunk's length
  // and type fields.
  return Size{big_endian(b.data() + 16), big_endian(b.data() + 20)};
}

std::optional<Size> webp_size(std::span<const std::uint8_t> b) {
  int width = 0;
  int height = 0;
  // A zero return from WebPGetInfo means the header could not be read, and no size is given.
  if (!WebPGetInfo(b.data(), b.size(), &width, &height)) return std::nullopt;
  return Size{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
}

using renderer::images::JpegFailure;

// Swallows libjpeg's warning and trace messages, so a header probe prints nothing.
void jpeg_quiet(j_common_ptr, int) {}

// No object with a destructor lives in this frame, so leaving it by longjmp is sound.
bool jpeg_header(std::span<const std::uint8_t> b, JpegFailure& failure, std::uint64_t& width,
                 std::uint64_t& height) {
  jpeg_decompress_struct info;
  info.err = renderer::images::jpeg_errors(failure);
  failure.manager.emit_message = jpeg_quiet;
  // Reached again with a non-zero value when the error manager jumps back to failure.jump; the
  // struct is destroyed there and the probe reports failure.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  jpeg_destroy_decompress(&info);
  return true;
}

std::optional<Size> jpeg_size(std::span<const std::uint8_t> b) {
  JpegFailure failure{};
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  if (!jpeg_header(b, failure, width, height)) return std::nullopt;
  return Size{width, height};
}

}  // namespace

tl::expected<resize::AnyImage, ErrorChain> decode_redrawn(std::span<const std::uint8_t> bytes) {
  using renderer::images::Format;
  const std::optional<Format> format = renderer::images::guess_format(bytes);
  if (!format) return tl::make_unexpected(ErrorChain(std::string(kRedrawnFormat)));
  const std::optional<Size> size = *format == Format::kPng    ? png_size(bytes)
                                   : *format == Format::kJpeg ? jpeg_size(bytes)
                                                              : webp_size(bytes);
  if (!size) return tl::make_unexpected(ErrorChain(std::string(kRedrawnHeader)));
  const auto [width, height] = *size;
  // Both sides fit in 32 bits, so the product cannot overflow.
  if (width * height > kMaxRedrawnPixels) {
    return tl::make_unexpected(ErrorChain(fmt::format(
        "the redrawn crop of {}x{} pixels is larger than a redraw may be", width, height)));
  }
  auto decoded = images::decode(bytes);
  if (!decoded) {
    return tl::make_unexpected(
        ErrorChain(std::move(decoded).error()).context("failed to decode the redrawn crop"));
  }
  return std::move(*decoded);
}

}  // namespace tovana::pipeline::stages::service::clean
