#pragma once
// The `images` input of a model: the square's red, green and blue planes one after the other,
// pixels in row order, each sample divided by 255 (no mean or deviation correction). Built in one
// pass over the square's bytes into one buffer.

#include "resize/image.hpp"

#include <vector>

namespace tovana::detector {

std::vector<float> image_tensor(const resize::Rgb8& square);

}  // namespace tovana::detector
