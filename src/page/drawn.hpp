#pragma once
// The drawn area of a page that the PDF renderer delivered as premultiplied RGBA on a
// transparent ground: the thin transparent margins around it are trimmed, the rest is laid over
// white, and the result is encoded as PNG, in one grey channel when every pixel is grey.

#include "page/types.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovana::page::drawn {

// Trims each edge up to the first row or column, within 3% of the page from that edge, that is at
// least half opaque (alpha above 249); an edge with no such line near it keeps its margin. The
// kept pixels are flattened onto white. `rgba` holds width x height pixels; any other size is a
// programming error.
Rgb8 page(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// The encoder's message.
struct PngError {
  std::string message;
};

// The bytes of a PNG file, 8-bit grey when R = G = B everywhere, else 8-bit RGB, with the
// encoder's default compression and filtering.
tl::expected<std::vector<std::uint8_t>, PngError> png(const Rgb8& image);

}  // namespace tovana::page::drawn
