#pragma once
// The PNG the reading and translation requests carry their images as.
#include "pipeline/run/error.hpp"
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <vector>

namespace tovana::pipeline::read {

// The image as PNG in its own colour type and depth: grey, grey and alpha, RGB or RGBA, at 8 or
// 16 bits a sample. PNG has no floating-point samples, so a float image is written at 16 bits,
// its samples clamped to 0..1. "failed to encode PNG: {}" over the encoder's message.
tl::expected<std::vector<std::uint8_t>, ErrorChain> png(const resize::AnyImage& image);

}  // namespace tovana::pipeline::read
