#pragma once
// The two further encodings of the retouch: the RGB PNG a crop is sent to the service as, and
// the grey JPEG a text-free image of a grey page is stored as. Deterministic, like the others.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::pipeline::encode {

// An 8-bit RGB PNG; the encoder's message on failure.
tl::expected<std::vector<std::uint8_t>, std::string> png_rgb(const resize::Rgb8& image);

// Baseline one-channel JPEG at `quality` (1 to 100); the encoder's message on failure.
tl::expected<std::vector<std::uint8_t>, std::string> jpeg_grey(const resize::Grey8& image,
                                                               int quality);

}  // namespace tovana::pipeline::encode
