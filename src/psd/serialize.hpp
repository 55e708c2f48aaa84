#pragma once
// The PSD file writer: a classic layered Photoshop document (signature "8BPS", version 1, RGB,
// 8 bits per channel), every channel PackBits-compressed, text layers with their type-tool
// blocks.
//
// The file is the 26-byte header, empty colour-mode data and image resources, the layer and
// mask section (the layer records, then the channel data of every layer; a layer info of length 0
// for a page without layers), and the merged image.
// When any composite pixel is not opaque, the merged image gains an alpha channel, the layer
// count is written negative (the first alpha channel is then the merged transparency), and the
// merged colours are those of the composite over white, as readers that ignore alpha show it.
//
// Every size, count and length is checked before it is written: a document that cannot be
// written gives its error and no bytes at all.

#include "psd/document.hpp"
#include "psd/error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <vector>

namespace tovana::psd {

// The label of the merged image in errors.
inline constexpr const char* kMergedCompositeLabel = "Merged Composite";
// The classic format's signed 16-bit layer count.
inline constexpr std::size_t kMaxLayers = 32767;
// The classic format's largest canvas side.
inline constexpr std::uint32_t kMaxSide = 30000;

// Errors arise in this order: a canvas side outside 1..30000; too many layers; per layer its
// channels, then its type-tool block; per record its bounds; then the merged image's channels.
tl::expected<std::vector<std::uint8_t>, PsdExportError> serialize(const PsdDocument& document);

// The merged image's colour for a channel value c under alpha a: c over white.
inline std::uint8_t blend_over_white(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>((255 - a) + (c * a + 128) / 255);
}

}  // namespace tovana::psd
