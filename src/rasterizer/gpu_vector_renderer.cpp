/*
 * Renders a vector scene straight into a texture's CPU storage. It passes the rectangles the
 * texture already marks as possibly non-transparent to the renderer, then records the rectangles
 * this render drew as the texture's new content parts.
 */
#include "rasterizer/gpu_vector_renderer.hpp"

#include <fmt/format.h>

namespace tovana::rasterizer {

tl::expected<void, std::string> GpuVectorRenderer::render_to_texture(
    const gpu::Device&, const gpu::Queue&, const vector::Scene& scene, const gpu::TextureView& view,
    const VectorRenderParams& params) {
  const gpu::Texture texture = view.texture();
  if (!texture.valid() || texture.width() != params.width || texture.height() != params.height) {
    return tl::make_unexpected(
        fmt::format("the target is not a texture of {}x{}", params.width, params.height));
  }
  if ((texture.usage() & gpu::kTextureStorageBinding) == 0) {
    return tl::make_unexpected(std::string("the target texture does not allow storage writes"));
  }
  // The rectangles that may still hold non-transparent texels from earlier use go to the renderer
  // as its dirty parts.
  std::vector<vector::PixelBox> dirty;
  for (const auto& [x, y, w, h] : texture.content_parts())
    dirty.push_back({x, y, w, h});
  auto texels = texture.storage();
  // storage() is empty after destroy(), so a destroyed texture fails here; a 3x2 target needs 24
  // bytes.
  if (texels.size() < std::size_t{params.width} * params.height * 4) {
    return tl::make_unexpected(std::string("the target texture has no storage"));
  }
  std::vector<vector::PixelBox> drawn;
  renderer_.render(scene, texels, params.width, params.height, params.base_color, &dirty, &drawn);
  std::vector<std::array<std::uint32_t, 4>> parts;
  parts.reserve(drawn.size());
  for (const auto& b : drawn)
    parts.push_back({b.x, b.y, b.width, b.height});
  // Only what this render drew is recorded, so the old content parts are replaced rather than
  // grown.
  texture.set_content(parts);
  return {};
}

}  // namespace tovana::rasterizer
