#pragma once
// A built node: what draws one layer, made once and shared by every frame that shows it and by
// the renderer's node cache. The cache hands a node out again only for an equal descriptor, so
// the descriptor holds everything that changes the drawing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "rasterizer/prepared.hpp"
#include "renderer/text/diagnostic.hpp"
#include "renderer/text/text_metadata.hpp"
#include "renderer/text/text_renderer.hpp"
#include "scene/components/assets.hpp"
#include "storage/ids.hpp"

namespace tovana::renderer {

// What an image node is built from.
struct ImageNodeDescriptor {
  ImageNodeDescriptor(std::string media_type, storage::BlobId blob,
                      std::optional<rasterizer::RasterSize> expected_size,
                      std::optional<rasterizer::RasterSize> base_size)
      : media_type(std::move(media_type)),
        blob(blob),
        expected_size(expected_size),
        base_size(base_size) {}
  // The asset's media type and blob; its recorded size when it records both width and height.
  static ImageNodeDescriptor from_asset(scene::Asset asset,
                                        std::optional<rasterizer::RasterSize> base_size);

  std::string media_type;
  storage::BlobId blob;
  std::optional<rasterizer::RasterSize> expected_size;
  std::optional<rasterizer::RasterSize> base_size;  // the caller's base-image size
  friend bool operator==(const ImageNodeDescriptor&, const ImageNodeDescriptor&) = default;
};

// Text (index 0, boxed: the text descriptor is large) or image (index 1). Equal when the kinds
// and every field agree.
class NodeDescriptor {
 public:
  using Value = std::variant<std::shared_ptr<const TextNodeDescriptor>, ImageNodeDescriptor>;
  explicit NodeDescriptor(TextNodeDescriptor text)
      : value_(std::make_shared<const TextNodeDescriptor>(std::move(text))) {}
  explicit NodeDescriptor(ImageNodeDescriptor image) : value_(std::move(image)) {}

  const TextNodeDescriptor* text() const {
    auto* p = std::get_if<0>(&value_);
    return p ? p->get() : nullptr;
  }
  const ImageNodeDescriptor* image() const { return std::get_if<1>(&value_); }

  friend bool operator==(const NodeDescriptor& a, const NodeDescriptor& b);

 private:
  Value value_;
};

// An image node's picture: kept encoded, as the blob holds it.
struct RasterImage {
  std::string media_type;
  rasterizer::SharedBytes bytes;
  storage::BlobId blob;
  // ResourceId::for_encoded_raster of the size, media type and bytes.
  rasterizer::ResourceId content_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The checked resource of the same, made once when the node is built so that assembling a
  // frame does not hash the bytes again; none when the check failed or the node was made by hand,
  // and assembly then makes (and checks) it itself.
  std::shared_ptr<const rasterizer::PreparedResource> resource = nullptr;
};

// A text node's drawing.
struct TextContent {
  LocalTextMetadata metadata;  // rectangles in node coordinates
  std::shared_ptr<const rasterizer::PreparedScene> scene;
  std::shared_ptr<const std::vector<rasterizer::PreparedResource>> fonts;
};

struct RetainedNode {
  RetainedNode(NodeDescriptor descriptor, std::variant<TextContent, RasterImage> content,
               std::shared_ptr<const std::vector<RenderDiagnostic>> diagnostics,
               rasterizer::Rect local_bounds)
      : descriptor(std::move(descriptor)),
        content(std::move(content)),
        diagnostics(std::move(diagnostics)),
        local_bounds(local_bounds) {}

  // A text node from what the text renderer made of `descriptor`.
  static std::shared_ptr<const RetainedNode> text(TextNodeDescriptor descriptor,
                                                  TextNodeParts parts);
  // An image node of `image`, covering 0, 0 to its size.
  static std::shared_ptr<const RetainedNode> image(ImageNodeDescriptor descriptor,
                                                   RasterImage image);

  const TextContent* text_content() const { return std::get_if<TextContent>(&content); }
  const RasterImage* raster() const { return std::get_if<RasterImage>(&content); }
  // What the node counts against the node cache's byte budget: an image's encoded bytes; text
  // costs nothing.
  std::uint64_t cost() const;

  NodeDescriptor descriptor;
  std::variant<TextContent, RasterImage> content;
  std::shared_ptr<const std::vector<RenderDiagnostic>> diagnostics;
  rasterizer::Rect local_bounds;
};

using SharedNode = std::shared_ptr<const RetainedNode>;

}  // namespace tovana::renderer
