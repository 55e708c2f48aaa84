#pragma once
// The encoders of the stage work: the JPEG a page is sent to the service as, the grey PNG a text
// mask is stored as, the RGB PNG a retouch crop is sent as, the JPEG (grey or RGB) a text-free
// image is stored as and the RGBA PNG of a cleanup layer. All are deterministic: the same pixels
// give the same bytes, which the service relies on, since it knows a page by the hash of its JPEG.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::pipeline::encode {

// Baseline JPEG at `quality` (1 to 100) of an RGB or a one-channel image; the encoder's message
// on failure.
tl::expected<std::vector<std::uint8_t>, std::string> jpeg(const resize::Rgb8& image, int quality);
tl::expected<std::vector<std::uint8_t>, std::string> jpeg_grey(const resize::Grey8& image,
                                                               int quality);

// 8-bit PNGs of one, three and four channels; the encoder's message on failure.
tl::expected<std::vector<std::uint8_t>, std::string> png_grey(const resize::Grey8& image);
tl::expected<std::vector<std::uint8_t>, std::string> png_rgb(const resize::Rgb8& image);
tl::expected<std::vector<std::uint8_t>, std::string> png_rgba(
    const resize::Image<std::uint8_t, 4>& image);

}  // namespace tovana::pipeline::encode
