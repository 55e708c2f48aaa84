#pragma once
// The PNG form of the images sent to the online service for reading and translation.
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tovana::pipeline::read {

// The image as PNG: 8-bit images keep their channels, deeper ones become 8-bit RGBA. The
// encoder's message on failure, also for an empty image.
tl::expected<std::vector<std::uint8_t>, std::string> png(const resize::AnyImage& image);

}  // namespace tovana::pipeline::read
