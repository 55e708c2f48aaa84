#include "pipeline/stages/cleaning/redrawn.hpp"

#include "pipeline/images/image_decode.hpp"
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

namespace tovana::pipeline::stages::tovana::clean {
namespace {

using Size = std::pair<std::uint64_t, std::uint64_t>;

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::optional<Size> png_size(std::span<const std::uint8_t> b) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return Size{big_endian(b.data() + 16), big_endian(b.data() + 20)};
}

std::optional<Size> webp_size(std::span<const std::uint8_t> b) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(b.data(), b.size(), &width, &height)) return std::nullopt;
  return Size{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
}

using renderer::images::JpegFailure;

void jpeg_quiet(j_common_ptr, int) {}

// No object with a destructor lives in this frame, so leaving it by longjmp is sound.
bool jpeg_header(std::span<const std::uint8_t> b, JpegFailure& failure, std::uint64_t& width,
                 std::uint64_t& height) {
  jpeg_decompress_struct info;
  info.err = renderer::images::jpeg_errors(failure);
  failure.manager.emit_message = jpeg_quiet;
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
  std::optional<Size> size;
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
    size = png_size(bytes);
  } else if (starts_with(bytes, {0xff, 0xd8, 0xff})) {
    size = jpeg_size(bytes);
  } else if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
             std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    size = webp_size(bytes);
  } else {
    return tl::make_unexpected(ErrorChain(std::string(kRedrawnFormat)));
  }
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

}  // namespace tovana::pipeline::stages::tovana::clean
