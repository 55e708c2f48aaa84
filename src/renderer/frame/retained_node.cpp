/*
 * Turns assets into image descriptors and the text or image parts a renderer made into shared,
 * immutable nodes, and compares descriptors so the node cache can find an equal one. A node's
 * diagnostics always sit behind a shared pointer, and only image nodes count bytes against the
 * cache.
 */
#include "renderer/frame/retained_node.hpp"

namespace tovana::renderer {

ImageNodeDescriptor ImageNodeDescriptor::from_asset(
    scene::Asset asset, std::optional<rasterizer::RasterSize> base_size) {
  std::optional<rasterizer::RasterSize> expected;
  // The recorded size is kept only when both width and height are present; one alone gives no
  // expected size.
  if (asset.metadata.width && asset.metadata.height) {
    expected = rasterizer::RasterSize{*asset.metadata.width, *asset.metadata.height};
  }
  return ImageNodeDescriptor(std::move(asset.media_type), asset.blob, expected, base_size);
}

bool operator==(const NodeDescriptor& a, const NodeDescriptor& b) {
  // Differing variant indices mean one is text and the other an image, so they can never be equal.
  if (a.value_.index() != b.value_.index()) return false;
  if (const TextNodeDescriptor* t = a.text()) {
    const TextNodeDescriptor* u = b.text();
    // Two copies of one NodeDescriptor share the boxed text descriptor, so pointer identity
    // settles equality without comparing the large descriptor field by field.
    return t == u || *t == *u;
  }
  // Same index and not text, so both hold an image descriptor.
  return *a.image() == *b.image();
}

std::shared_ptr<const RetainedNode> RetainedNode::text(TextNodeDescriptor descriptor,
                                                       TextNodeParts parts) {
  TextContent content{std::move(parts.metadata), std::move(parts.scene),
                      std::move(parts.resources)};
  // The diagnostics are moved into one shared vector that every holder of the node reads.
  auto diagnostics =
      std::make_shared<const std::vector<RenderDiagnostic>>(std::move(parts.diagnostics));
  return std::make_shared<const RetainedNode>(NodeDescriptor(std::move(descriptor)),
                                              std::move(content), std::move(diagnostics),
                                              parts.local_bounds);
}

std::shared_ptr<const RetainedNode> RetainedNode::image(ImageNodeDescriptor descriptor,
                                                        RasterImage image) {
  // The node's local bounds are the full picture: an 800 by 600 image gives the rect 0, 0, 800,
  // 600.
  rasterizer::Rect bounds{0, 0, static_cast<float>(image.width), static_cast<float>(image.height)};
  return std::make_shared<const RetainedNode>(
      NodeDescriptor(std::move(descriptor)), std::move(image),
      std::make_shared<const std::vector<RenderDiagnostic>>(), bounds);
}

std::uint64_t RetainedNode::cost() const {
  if (const RasterImage* image = raster()) return image->bytes.size();
  return 0;
}

}  // namespace tovana::renderer
