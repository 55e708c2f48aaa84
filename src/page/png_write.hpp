#pragma once
// The one PNG writer for 8-bit images kept as tightly packed rows: libpng's simplified writer
// with its default compression and filtering, so the same pixels always give the same bytes.
#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovana::page {

// `samples` holds width x height pixels of 1 (grey), 3 (RGB) or 4 (RGBA, not premultiplied)
// channels; any other count or size is a programming error. The encoder's message on failure, an
// image without pixels included.
tl::expected<std::vector<std::uint8_t>, std::string> write_png(
    std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
    unsigned channels);

}  // namespace tovana::page
