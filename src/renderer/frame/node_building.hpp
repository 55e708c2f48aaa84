#pragma once
// The finishing half of a render, for one node and one frame: building a node from its
// descriptor, the fonts the nodes to be built ask for, and assembling the built nodes of a
// compiled page into its frame with its prepared bundle. Building and assembly run on the
// renderer's worker pool.

#include "renderer/fonts/fonts.hpp"
#include "renderer/frame/frame.hpp"
#include "renderer/frame/renderer.hpp"
#include "renderer/frame/retained_node.hpp"
#include "renderer/frame/traversal.hpp"
#include "renderer/text/error.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace tovana::renderer {

// A text node through the text renderer, or an image node over the loaded image's encoded
// bytes. InvalidInput "image blob {} was not loaded", "blob {} decoded as {}x{}, expected {}" or
// "base image blob {} is {}x{}, expected {}" when the image is missing or not the size recorded.
expected<SharedNode, Error> build_node(const NodeDescriptor& descriptor, Fonts& fonts,
                                       const ImageMap& images);

// The distinct font requests of the text nodes to build, in order of first use: one per family
// (ASCII case ignored), weight and style (a missing style counting as normal), spelt as first
// asked.
std::vector<FontRequest> font_requests(
    const std::vector<std::pair<std::size_t, NodeDescriptor>>& nodes);

// The frame of the compiled page from its nodes, one per draft in draft order, keeping `plan`
// (the page itself, shared) when one is given.
expected<Frame, Error> assemble_frame(const CompiledPage& page,
                                      const std::vector<SharedNode>& nodes,
                                      FrameStatistics statistics,
                                      std::shared_ptr<const CompiledPage> plan = nullptr);

}  // namespace tovana::renderer
