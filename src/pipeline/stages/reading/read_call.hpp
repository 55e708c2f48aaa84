#pragma once
// Reading one page's text regions in a single call of the online service.
//
// The call sends the masked page scaled to at most 768 pixels and one crop per region (8 pixels
// of margin on every side, at most 640 pixels), all PNG, names the page by its service id
// (detect::page_id) and sends the amount the user agreed for the page, which stays agreed. An
// id the service has expired is refreshed once and the call repeated; a second expiry is
// returned. The answer's segments are matched back to the boxes by their 1-based ids.
//
//   auto lines = TRY(co_await read::read(page, boxes, snapshot, image, /*lines=*/false));
//   // lines[k] is what was read for boxes[k], or nothing.
#include "pipeline/run/error.hpp"
#include "pipeline/stages/reading/read_line.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovana::pipeline::read {

// The most regions one call reads; a page with more is refused before anything is sent.
inline constexpr std::size_t kMaxRegions = 60;
// The longer side of the page image sent, and of each crop, in pixels.
inline constexpr std::uint32_t kPageSide = 768;
inline constexpr std::uint32_t kCropSide = 640;

// Reads the boxes of `page`. `image` is the page's source image; `lines` is true when the run
// reads lines the user chose ("line" scope) rather than whole pages ("page"). No boxes: an empty
// list, without a request. Fails with "this page has {} text regions; Tovana reads at most {} per
// page", "Tovana is not set up (no context installed)", the errors of masking and encoding, of
// detect::page_id, or the service's error as the chain's ApiError.
runtime::Task<tl::expected<ReadLines, ErrorChain>> read(
    scene::EntityId page, std::vector<ReadBox> boxes, scene::Snapshot snapshot,
    std::shared_ptr<const resize::AnyImage> image, bool lines);

}  // namespace tovana::pipeline::read
