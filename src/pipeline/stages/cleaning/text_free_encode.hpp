#pragma once
// The stored form of a page's text-free image: the JPEG and the asset attributes that list the
// redrawn areas (read back by load_text_free).
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "resize/image.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

inline constexpr int kTextFreeQuality = 92;

// JPEG at quality 92: one grey channel when every pixel has red = green = blue, else RGB. Fails
// with the encoder's message.
tl::expected<std::vector<std::uint8_t>, ErrorChain> encode_text_free(const resize::Rgb8& image);

// Without an area list no attribute (the whole image counts as redrawn); otherwise "areas" with
// the list as compact JSON, [[x1,y1,x2,y2],...], "[]" for an empty list.
tl::expected<std::map<std::string, std::string>, ErrorChain> text_free_attributes(
    const std::optional<std::vector<::tovana::page::PixelRect>>& areas);

}  // namespace tovana::pipeline::stages::service::clean
