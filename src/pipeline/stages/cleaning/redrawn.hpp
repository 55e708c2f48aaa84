#pragma once
// Decoding a crop the service redrew. The bytes come from the network: only PNG, JPEG and WebP
// are taken, told apart by their content, and the size in the header is checked against a cap
// far below the general decoder's before a pixel is allocated.
#include "pipeline/run/error.hpp"
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace tovana::pipeline::stages::service::clean {

// Four times the pixels of the largest crop ever sent.
inline constexpr std::uint64_t kMaxRedrawnPixels = 4ull * 8'294'400;

inline constexpr std::string_view kRedrawnFormat =
    "the redrawn crop is not a PNG, JPEG or WebP image";
inline constexpr std::string_view kRedrawnHeader = "the redrawn crop's header cannot be read";

// Fails with kRedrawnFormat, kRedrawnHeader, "the redrawn crop of {}x{} pixels is larger than a
// redraw may be", or "failed to decode the redrawn crop" over the decoder's message.
tl::expected<resize::AnyImage, ErrorChain> decode_redrawn(std::span<const std::uint8_t> bytes);

}  // namespace tovana::pipeline::stages::service::clean
