#pragma once
// Reading a page's text-free image: the page with the lettering on the art redrawn by the online
// service, stored as the page's "text-free" asset. Its metadata attribute "areas" lists the
// rectangles that were redrawn as compact JSON, [[x1, y1, x2, y2], ...] in unsigned page pixels;
// without the attribute the whole image counts as redrawn.
#include "page/clean.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "runtime/task.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

// The attribute of the text-free asset that lists the redrawn areas.
inline constexpr std::string_view kAreasAttribute = "areas";

// The areas of an "areas" attribute: the JSON reader's error for text that is not JSON, or for
// anything but an array of arrays of four unsigned 32-bit integers.
tl::expected<std::vector<::tovana::page::PixelRect>, ErrorChain> parse_areas(std::string_view text);

// The page's text-free image, in 8-bit RGB, through the input's image cache. None when the page
// has no such asset, or when its image is not `width` x `height` (the page's source size): an
// image of another page size cannot be laid over this one. The input must outlive the await.
runtime::Task<tl::expected<std::optional<::tovana::page::clean::TextFree>, ErrorChain>>
load_text_free(const StageInput& input, std::uint32_t width, std::uint32_t height);

}  // namespace tovana::pipeline::stages::service::clean
