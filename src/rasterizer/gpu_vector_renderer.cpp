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
  const auto before = texture.content_bounds();
  auto texels = texture.storage();
  if (texels.size() < std::size_t{params.width} * params.height * 4) {
    return tl::make_unexpected(std::string("the target texture has no storage"));
  }
  const vector::PixelBox drawn =
      renderer_.render(scene, texels, params.width, params.height, params.base_color,
                       vector::PixelBox{before[0], before[1], before[2], before[3]});
  texture.set_content_bounds(drawn.x, drawn.y, drawn.width, drawn.height);
  return {};
}

}  // namespace tovana::rasterizer
