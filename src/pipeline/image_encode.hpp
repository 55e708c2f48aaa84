#pragma once
// The encoders of the stage work: the JPEG a page is sent to the service as, and the grey PNG a
// text mask is stored as. Both are deterministic: the same pixels give the same bytes, which the
// service relies on, since it knows a page by the hash of its JPEG.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::pipeline::encode {

// Baseline JPEG of an RGB image at `quality` (1 to 100); the encoder's message on failure.
tl::expected<std::vector<std::uint8_t>, std::string> jpeg(const resize::Rgb8& image, int quality);

// An 8-bit greyscale PNG; the encoder's message on failure.
tl::expected<std::vector<std::uint8_t>, std::string> png_grey(const resize::Grey8& image);

}  // namespace tovana::pipeline::encode
