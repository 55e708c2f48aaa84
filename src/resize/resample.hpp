#pragma once
// Exact resizing (to the given size, aspect ratio not kept) with a choice of filter, for images
// of any layout. Filters widen with the reduction factor, so a reduction averages every source
// pixel. Weights are normalised to sum to one, so a uniform image stays uniform; results are
// rounded to nearest and clamped to the sample range for the integer layouts.

#include "resize/image.hpp"

#include <cstdint>

namespace tovana::resize {

enum class Filter {
  kNearest,     // the source pixel under each output pixel's centre
  kTriangle,    // linear, support 1
  kCatmullRom,  // cubic with B = 0, C = 1/2, support 2
  kLanczos3,    // windowed sinc, support 3
};

template <typename T, unsigned C>
Image<T, C> resample(const Image<T, C>& source, std::uint32_t width, std::uint32_t height,
                     Filter filter);

AnyImage resample(const AnyImage& source, std::uint32_t width, std::uint32_t height, Filter filter);

}  // namespace tovana::resize
