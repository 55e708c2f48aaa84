/*
 * Names the decoder for an image from its leading bytes alone; for JPEG that is the start-of-image
 * marker 0xFFD8 followed by the 0xFF that opens the next marker.
 */
#include "renderer/frame/image_format.hpp"

#include <cstring>

namespace tovana::renderer::images {

std::optional<Format> guess_format(std::span<const std::uint8_t> b) {
  constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0) return Format::kPng;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::kJpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return Format::kWebp;
  }
  return std::nullopt;
}

}  // namespace tovana::renderer::images
