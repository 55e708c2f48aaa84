#pragma once
// The pixels of a page's cleanup layer: the cleaned page where the text mask says there was text,
// and fully transparent everywhere else, so that the layer covers the lettering and nothing of
// the artwork around it.
#include "pipeline/images/pixels.hpp"
#include "pipeline/run/scope.hpp"
#include "resize/image.hpp"

#include <cstdint>

namespace tovana::pipeline::stages::inpainting {

// Mask values above this are text.
inline constexpr std::uint8_t kTextThreshold = 126;

// The cleaned page's colour, opaque, where the mask is above kTextThreshold; (0, 0, 0, 0)
// elsewhere. Both have the same size.
pixels::Rgba8 cleanup_pixels(const resize::Rgb8& cleaned, const resize::Grey8& mask);

// Copies `previous` into `layer` at every pixel whose unit square does not overlap the bounds: a
// run over one region of the page leaves the rest of the page's cleanup as an earlier run made
// it. Both have the same size.
void keep_outside(pixels::Rgba8& layer, const pixels::Rgba8& previous, const scope::Bounds& bounds);


}  // namespace tovana::pipeline::stages::inpainting
