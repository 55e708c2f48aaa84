#pragma once
// Which decoder an image's bytes are for, from their signature alone: the file's name and the
// asset's media type are not trusted.
#include <cstdint>
#include <optional>
#include <span>

namespace tovana::renderer::images {

enum class Format { kPng, kJpeg, kWebp };

// PNG by its eight-byte signature, JPEG by its start of image and the next marker's first byte,
// WebP by its RIFF container naming WEBP; none for anything else, bytes too short included.
std::optional<Format> guess_format(std::span<const std::uint8_t> bytes);

}  // namespace tovana::renderer::images
