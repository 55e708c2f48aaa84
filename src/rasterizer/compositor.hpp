#pragma once
// The GPU compositor: draws one compiled frame, given as an ordered list of CompositionCommand,
// into a GPU texture.
//
// Raster commands place a tiled image under an affine with an opacity; their tiles are kept as
// GPU textures in a cache keyed by the tile's content id, so drawing the same page again, or
// another frame sharing a page image, uploads nothing. The cache is held to a byte budget by
// dropping the least recently used tiles after each render, never those of the frame just drawn.
// Each tile is charged its texture's own size, (pads + width) × (pads + height) × 4 bytes.
// Vector commands are rendered into a scratch texture of the target's size and copied over what
// was drawn before them. An erase mask, itself a vector scene, cuts the raster commands that ask
// for it.
//
// Every texture holds premultiplied colour: tiles are premultiplied on upload, and everything is
// blended source-over as stored, with no colour-space conversion.
//
// The compositor has no lock of its own; its owner serialises all use.

#include "rasterizer/error.hpp"
#include "rasterizer/gpu.hpp"
#include "rasterizer/gpu_vector_renderer.hpp"
#include "rasterizer/prepared.hpp"
#include "rasterizer/scene.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::rasterizer {

using RasterTiles = std::vector<std::pair<ResourceId, PreparedRasterTile>>;

// Places a tiled raster image.
struct RasterCommand {
  std::shared_ptr<const RasterTiles> tiles;  // in the canonical tile order
  ResourceId source;                         // the encoded image, for messages
  // The decoded image: RGBA, not premultiplied, width × 4 bytes per row. Without it every tile
  // must already be cached.
  std::optional<SharedBytes> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Affine transform = kIdentity;  // image pixels to target pixels
  float opacity = 1;
  bool erase = false;  // cut by the frame's erase mask, when there is one
};

// A vector scene in target pixels.
struct VectorCommand {
  vector::Scene scene;
};

using CompositionCommand = std::variant<RasterCommand, VectorCommand>;

// A rectangle of target pixels.
struct PixelRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// A texture the compositor owns: dropping it destroys the GPU texture at once.
class CachedTexture {
 public:
  CachedTexture(gpu::Texture texture, std::uint64_t bytes, std::optional<ResourceId> source);
  CachedTexture(CachedTexture&&) noexcept = default;
  CachedTexture& operator=(CachedTexture&& other) noexcept;
  ~CachedTexture();

  gpu::Texture texture;
  gpu::TextureView view;
  std::uint64_t bytes = 0;      // charged to the budget
  std::uint64_t last_used = 0;  // the tick of its last use
  std::optional<ResourceId> source;
  bool opaque = false;  // every texel has alpha 255
};

// A texture of exactly width × height; dropping it destroys the GPU texture at once.
class ScratchTarget {
 public:
  ScratchTarget(const gpu::Device& device, const char* label, std::uint32_t width,
                std::uint32_t height);
  ScratchTarget(ScratchTarget&&) noexcept = default;
  ScratchTarget& operator=(ScratchTarget&& other) noexcept;
  ~ScratchTarget();

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  gpu::Texture texture;
  gpu::TextureView view;
};

// A tile texture of width × height with bytes = width × height × 4 and last_used 0.
CachedTexture create_texture(const gpu::Device& device, const char* label, std::uint32_t width,
                             std::uint32_t height, std::optional<ResourceId> source);

// The tw × th pixels at (cx, cy) of an image with rows `stride` bytes apart, packed and with
// red, green and blue premultiplied by alpha: round(channel × alpha ÷ 255).
std::vector<std::uint8_t> premultiply_raster_tile_rgba8(std::span<const std::uint8_t> pixels,
                                                        std::size_t stride, std::uint32_t cx,
                                                        std::uint32_t cy, std::uint32_t tw,
                                                        std::uint32_t th);

using TextureCache = std::unordered_map<ResourceId, CachedTexture>;

// Drops entries not in `protect` until cache_bytes is at most budget: the least recently used
// first, and between equal uses the one whose id is smaller byte by byte. Stops, over budget,
// when only protected entries are left.
void trim_texture_cache(TextureCache& cache, std::uint64_t& cache_bytes, std::uint64_t budget,
                        const std::unordered_set<ResourceId>& protect);

class GpuCompositor {
 public:
  static GpuCompositor with_cache_budget(const gpu::Device& device, std::uint64_t budget);

  // Draws the commands, the first bottom-most, over the background colour (bytes used as they
  // are) into target, a render attachment of exactly width × height. Only `region` (clamped to
  // the target) is drawn into; all of the target is cleared. Errors:
  //   Invalid "raster tile {} is not resident on the GPU" (a tile neither cached nor given pixels),
  //   "raster image {} has invalid dimensions or byte length", "raster image {}x{} exceeds the
  //   device limit {}", "native raster tile crop is invalid", "native raster tile byte range
  //   exceeds usize", "native raster pixels are truncated";
  //   Backend with the vector renderer's text.
  // After a failure the target must not be used; tiles uploaded before it stay cached.
  tl::expected<void, Error> render(const gpu::Device& device, const gpu::Queue& queue,
                                   GpuVectorRenderer& renderer, const gpu::TextureView& target,
                                   std::uint32_t width, std::uint32_t height,
                                   const std::vector<CompositionCommand>& commands,
                                   const vector::Scene* erase, Rgba background, PixelRegion region);

  std::uint64_t cache_bytes() const { return cache_bytes_; }
  std::uint64_t cache_budget() const { return cache_budget_; }
  std::uint64_t tick() const { return tick_; }
  std::size_t cached_tiles() const { return cache_.size(); }
  const CachedTexture* cached(const ResourceId& tile) const;
  // How many tiles have been uploaded since the compositor was made.
  std::uint64_t uploads() const { return uploads_; }

 private:
  GpuCompositor(const gpu::Device& device, std::uint64_t budget);

  struct DrawParams {
    const gpu::TextureView* source;
    const gpu::TextureView* erase;
    const gpu::TextureView* target;
    Affine affine;
    std::uint32_t source_width, source_height;
    std::uint32_t first_x, first_y;
    std::uint32_t texture_width, texture_height;
    std::uint32_t target_width, target_height;
    float opacity;
    bool erase_applies;
    PixelRegion scissor;
  };
  void draw(const gpu::Device& device, const gpu::Queue& queue, const DrawParams& p);
  tl::expected<void, Error> upload(const gpu::Device& device, const gpu::Queue& queue,
                                   const RasterCommand& command, const ResourceId& id,
                                   const PreparedRasterTile& tile);
  void trim_cache_protected(const std::unordered_set<ResourceId>& protect);

  gpu::RenderPipeline pipeline_;
  gpu::BindGroupLayout bind_group_layout_;
  gpu::Sampler sampler_;
  CachedTexture empty_erase_mask_;
  std::optional<ScratchTarget> vector_target_;
  std::optional<ScratchTarget> erase_target_;
  TextureCache cache_;
  std::uint64_t cache_bytes_ = 0;
  std::uint64_t cache_budget_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t uploads_ = 0;
};

}  // namespace tovana::rasterizer
