#include "renderer/frame/image_guards.hpp"

#include <jerror.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>

namespace tovana::renderer::images {

namespace {

std::uint64_t be32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
         p[3];
}

}  // namespace

bool png_data_holds(std::span<const std::uint8_t> png) {
  constexpr std::uint64_t kBestRatio = 1032;
  // The signature, then IHDR: length, type, width, height, bit depth, colour type.
  if (png.size() < 33 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return true;
  const std::uint64_t width = be32(png.data() + 16);
  const std::uint64_t height = be32(png.data() + 20);
  const unsigned depth = png[24];
  const unsigned colour_type = png[25];
  const unsigned channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
  const std::uint64_t pixel_bits = std::uint64_t{depth} * channels;
  if (pixel_bits == 0) return true;

  std::uint64_t compressed = 0;
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::uint8_t* p = png.data() + at;
    const std::uint64_t length = be32(p);
    const std::uint64_t present = std::min<std::uint64_t>(length, png.size() - at - 8);
    if (std::memcmp(p + 4, "IDAT", 4) == 0) compressed += present;
    if (std::memcmp(p + 4, "IEND", 4) == 0 || present < length) break;
    at += 12 + static_cast<std::size_t>(length);
  }
  // The pixels in the file's own layout, filter bytes left out, are the least the data inflates
  // to. The zlib header and checksum hold no pixels; one match of slack keeps the bound generous.
  // Divided rather than multiplied out, since sides of 2^31 would overflow.
  const std::uint64_t most_bytes = compressed * kBestRatio + 258;
  return width * height / 8 <= most_bytes / pixel_bits;
}

bool jpeg_data_holds(const jpeg_decompress_struct& info, std::size_t file_bytes) {
  if (info.arith_code) return true;
  std::uint64_t blocks = 0;
  for (int i = 0; i < info.num_components; ++i) {
    blocks += std::uint64_t{info.comp_info[i].width_in_blocks} * info.comp_info[i].height_in_blocks;
  }
  return blocks <= std::uint64_t{file_bytes} * 8;
}

void refuse_truncated_jpeg(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) info->err->error_exit(info);
}

WebpCheck check_webp(std::span<const std::uint8_t> webp, std::uint32_t width,
                     std::uint32_t height) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || width == 0 || height == 0) return WebpCheck::kInvalid;
  // The last pixel: every row of the image is decoded on the way to it.
  config.options.use_cropping = 1;
  config.options.crop_left = static_cast<int>(width - 1);
  config.options.crop_top = static_cast<int>(height - 1);
  config.options.crop_width = 1;
  config.options.crop_height = 1;
  config.output.colorspace = MODE_RGBA;
  const VP8StatusCode status = WebPDecode(webp.data(), webp.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OK) return WebpCheck::kSound;
  return status == VP8_STATUS_NOT_ENOUGH_DATA ? WebpCheck::kTruncated : WebpCheck::kInvalid;
}

}  // namespace tovana::renderer::images
