#pragma once
// The rasterizer: turns a compiled frame, or one vector scene, into pixels in memory. It opens one
// GPU device (see gpu.hpp for the variables that choose the adapter), keeps the vector renderer
// and the compositor for it, renders into pooled targets (at most 4, reused by exact size), reads
// the result back through a mapped buffer and, when asked to supersample (at most 4 per axis),
// renders larger and filters the image down with one of the resampling filters of resample.hpp.
//
// Calls may come from any number of threads at once. One mutex guards the GPU state; it is held
// while commands are built into the GPU's queue and released before waiting for the GPU, so
// waits, row copies and downsampling of different calls run in parallel.
//
// Every failure is Backend ("rasterizer backend failed: {}") with the failing step's text; a
// compositor failure thus shows both prefixes, "rasterizer backend failed: invalid rasterizer
// input: ...". None leaves the rasterizer unusable.

#include "rasterizer/compositor.hpp"
#include "rasterizer/error.hpp"
#include "rasterizer/frame.hpp"
#include "rasterizer/glyph_outlines.hpp"
#include "rasterizer/gpu.hpp"
#include "rasterizer/gpu_vector_renderer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tovana::rasterizer::native {

inline constexpr std::uint64_t kCacheBudget = 268'435'456;
inline constexpr std::uint32_t kMaxSupersampling = 4;
inline constexpr std::size_t kMaxPooledTargets = 4;

// An image the rasterizer made. Its pixels are PREMULTIPLIED RGBA, 8 bits per channel, rows top
// to bottom, width × 4 bytes per row: frames are composited on a transparent background, so a
// translucent pixel holds its colour already multiplied by its alpha. Exporters that write
// straight alpha take unpremultiplied().
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // The same pixels with straight alpha: each colour channel round(c × 255 ÷ alpha), capped at
  // 255; fully transparent pixels become (0, 0, 0, 0).
  std::vector<std::uint8_t> unpremultiplied() const;
};

// A rasterized frame: the image and the frame's origin in page pixels (0, 0 for a whole page).
struct Raster {
  Image image;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The opened GPU devices, each with its queue.
struct RenderContext {
  std::vector<std::pair<gpu::Device, gpu::Queue>> devices;
  // Chooses the adapter and requests a device with the default limits and, of the optional
  // features, texture clearing and pipeline caching where offered; returns the device's index.
  tl::expected<std::size_t, Error> open(const gpu::Instance& instance,
                                        const gpu::Environment& environment);
};

// A render target and its readback buffer, rows padded to 256 bytes.
struct RenderTarget {
  gpu::Texture texture;
  gpu::TextureView view;
  gpu::Buffer buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t padded_bytes_per_row = 0;
};

class Rasterizer {
 public:
  // Blocks until the device is ready; meant for a compute-pool thread. Glyph runs are drawn with
  // outlines from `outlines` (none: they draw nothing).
  static tl::expected<std::unique_ptr<Rasterizer>, Error> create(
      std::shared_ptr<vector::GlyphOutlines> outlines, const gpu::Instance& instance = {},
      const gpu::Environment& environment = gpu::process_environment);

  // The frame at supersampling factor `factor` (0 means 1; more than 4 means 4), filtered back to
  // the frame's size with `filter` when the factor asked for is above 1.
  tl::expected<Raster, Error> rasterize(const frame::Frame& frame, std::uint32_t factor,
                                        std::uint8_t filter) const;
  // One scene in output pixels over `background` (straight-alpha bytes).
  tl::expected<Image, Error> rasterize_scene(const vector::Scene& scene, std::uint32_t width,
                                             std::uint32_t height, Rgba background,
                                             std::uint32_t factor, std::uint8_t filter) const;

  // The pooled targets: width, height and padded bytes per row of each.
  std::vector<std::array<std::uint32_t, 3>> pooled_targets() const;
  // How many raster tiles the compositor holds.
  std::size_t cached_tiles() const;

  Rasterizer(const Rasterizer&) = delete;
  Rasterizer& operator=(const Rasterizer&) = delete;

 private:
  Rasterizer() = default;
  struct Locked;
  tl::expected<RenderTarget, std::string> take_target(Locked& state, std::uint32_t w,
                                                      std::uint32_t h) const;
  tl::expected<std::vector<std::uint8_t>, std::string> readback_commands(
      const std::vector<CompositionCommand>& commands, std::uint32_t w, std::uint32_t h) const;
  tl::expected<std::vector<std::uint8_t>, std::string> readback_scene(const vector::Scene& scene,
                                                                      std::uint32_t w,
                                                                      std::uint32_t h,
                                                                      Rgba background) const;
  tl::expected<std::vector<std::uint8_t>, std::string> finish_readback(gpu::SubmissionIndex index,
                                                                       RenderTarget target) const;

  struct Locked {
    std::unique_ptr<GpuVectorRenderer> renderer;
    RenderContext context;
    std::vector<RenderTarget> targets;
    std::unique_ptr<GpuCompositor> compositor;
    std::size_t device = 0;
  };
  mutable std::mutex mutex_;
  mutable Locked state_;
};

// The supersampling factor used for a requested one: 1 for 0, at most 4.
std::uint32_t effective_factor(std::uint32_t requested);

// Checks the read-back pixels and filters them to the output size when the factor asked for is
// above 1.
tl::expected<std::vector<std::uint8_t>, std::string> finish_raster(
    std::vector<std::uint8_t> pixels, std::uint32_t rw, std::uint32_t rh, std::uint32_t ow,
    std::uint32_t oh, std::uint32_t requested_factor, std::uint8_t filter);

}  // namespace tovana::rasterizer::native
