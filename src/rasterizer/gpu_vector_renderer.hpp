#pragma once
// The vector renderer made for a GPU device: renders a scene into a texture view of the device,
// with a base colour, a size and area (coverage) antialiasing. On the CPU backend it draws with
// the portable vector renderer straight into the texture's storage, premultiplied, as every
// texture the compositor draws must be.

#include "rasterizer/gpu.hpp"
#include "rasterizer/vector_renderer.hpp"

#include <memory>
#include <string>

namespace tovana::rasterizer {

enum class AntialiasingMethod { Area };

struct VectorRenderParams {
  vector::Color base_color;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  AntialiasingMethod antialiasing = AntialiasingMethod::Area;
};

class GpuVectorRenderer {
 public:
  explicit GpuVectorRenderer(std::shared_ptr<vector::GlyphOutlines> outlines = nullptr)
      : renderer_(std::move(outlines)) {}

  // Fails, with a text saying why, when the view's texture is not of the given size or does not
  // allow storage writes.
  tl::expected<void, std::string> render_to_texture(const gpu::Device& device,
                                                    const gpu::Queue& queue,
                                                    const vector::Scene& scene,
                                                    const gpu::TextureView& view,
                                                    const VectorRenderParams& params);

 private:
  vector::Renderer renderer_;
};

}  // namespace tovana::rasterizer
