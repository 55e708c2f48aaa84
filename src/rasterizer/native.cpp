/*
 * Turns frames (as composition commands) or vector scenes into RGBA8 pixel buffers on the one
 * device the RenderContext opened. Under the mutex, each render takes a pooled or new target
 * (texture plus readback buffer) and draws into it. It then records a texture-to-buffer copy and
 * submits it, and releases the lock. finish_readback then polls, maps the buffer, strips the row
 * padding and returns the target to the pool. Supersampled requests render at w·f × h·f, and
 * finish_raster downsamples them. Every failure after a target is taken destroys its texture, and
 * such a target never goes back to the pool.
 */
#include "rasterizer/native.hpp"

#include "base/try.hpp"
#include "rasterizer/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tovana::rasterizer::native {

namespace {

// Copies a rendered target into its readback buffer and submits the copy. A copy that cannot be
// recorded gives up the target's texture, as every failure after taking a target does.
tl::expected<gpu::SubmissionIndex, std::string> submit_readback_copy(const gpu::Queue& queue,
                                                                     RenderTarget& target,
                                                                     std::uint32_t w,
                                                                     std::uint32_t h,
                                                                     std::string label) {
  // The target is taken by reference so that a refused copy destroys the caller's texture before
  // the error is returned.
  gpu::CommandEncoder encoder(std::move(label));
  auto copied = encoder.copy_texture_to_buffer(target.texture, target.buffer, 0,
                                               target.padded_bytes_per_row, w, h);
  if (!copied) {
    target.texture.destroy();
    return tl::make_unexpected(copied.error().message);
  }
  return queue.submit(encoder.finish());
}

// How long finish_readback waits for the submitted copy before reporting a polling failure.
constexpr auto kPollTimeout = std::chrono::seconds(30);
// Every target carries all four usages, so one pooled target of a given size serves both the
// command path and the scene path. render_to_texture refuses a target without the storage bit.
constexpr std::uint32_t kTargetUsage = gpu::kTextureCopySrc | gpu::kTextureBinding |
                                       gpu::kTextureStorageBinding | gpu::kTextureRenderAttachment;

Error backend(std::string message) {
  return Error::backend(std::move(message));
}

// The size checks shared by both operations.
tl::expected<void, std::string> check_size(std::uint32_t w, std::uint32_t h, std::uint32_t f) {
  // Zero sizes are refused before any multiplication or texture creation.
  if (w == 0 || h == 0)
    return tl::make_unexpected(fmt::format("invalid render surface {}x{}", w, h));
  // The products are formed in 64 bits. The later w * f in 32 bits in rasterize and
  // rasterize_scene is kept from wrapping only by these checks.
  if (std::uint64_t{w} * f > std::numeric_limits<std::uint32_t>::max()) {
    return tl::make_unexpected(std::string("supersampled render surface width overflow"));
  }
  if (std::uint64_t{h} * f > std::numeric_limits<std::uint32_t>::max()) {
    return tl::make_unexpected(std::string("supersampled render surface height overflow"));
  }
  return {};
}

tl::expected<void, std::string> check_limit(const gpu::Device& device, std::uint32_t w,
                                            std::uint32_t h) {
  // Callers pass the supersampled size, so with the default limit of 8192 a 5000x3000 frame at
  // factor 2 (10000x6000) is refused.
  const std::uint32_t limit = device.limits().max_texture_dimension_2d;
  if (limit < w || limit < h) {
    return tl::make_unexpected(
        fmt::format("render surface {}x{} exceeds the device limit {}", w, h, limit));
  }
  return {};
}

}  // namespace

// Each colour is divided by alpha with rounding and capped at 255: c = 64, a = 128 gives (16320 +
// 64) / 128 = 128. Fully transparent pixels and any trailing partial pixel stay zero because out
// starts zeroed.
std::vector<std::uint8_t> Image::unpremultiplied() const {
  std::vector<std::uint8_t> out(pixels.size());
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    const std::uint32_t a = pixels[i + 3];
    if (a == 0) continue;
    for (int k = 0; k < 3; ++k) {
      out[i + k] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, (pixels[i + k] * 255u + a / 2) / a));
    }
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

// A factor of 0 means no supersampling; larger requests are clamped to kMaxSupersampling.
std::uint32_t effective_factor(std::uint32_t requested) {
  if (requested == 0) return 1;
  return std::min(requested, kMaxSupersampling);
}

tl::expected<std::size_t, Error> RenderContext::open(const gpu::Instance& instance,
                                                     const gpu::Environment& environment) {
  // A missing adapter and a refused device both give this same message.
  const auto no_adapter = [] {
    return tl::make_unexpected(
        backend("no GPU adapter supports the vector renderer's required features"));
  };
  std::optional<gpu::Adapter> adapter = gpu::select_adapter(instance, environment);
  if (!adapter) return no_adapter();
  const gpu::Features offered = adapter->features();
  gpu::DeviceDescriptor descriptor;
  // Asking for exactly the features the adapter offers keeps request_device from refusing on
  // features.
  descriptor.required_features.clear_texture = offered.clear_texture;
  descriptor.required_features.pipeline_cache = offered.pipeline_cache;
  // Capped at 16 and at the adapter's own limit, so this limit alone cannot make the request fail.
  descriptor.required_limits.max_inter_stage_shader_variables =
      std::min<std::uint32_t>(16, adapter->limits().max_inter_stage_shader_variables);
  auto device = adapter->request_device(descriptor);
  if (!device) return no_adapter();
  devices.push_back(std::move(*device));
  // The index of the new device, which the caller keeps to find it again in devices.
  return devices.size() - 1;
}

tl::expected<std::unique_ptr<Rasterizer>, Error> Rasterizer::create(
    std::shared_ptr<vector::GlyphOutlines> outlines, const gpu::Instance& instance,
    const gpu::Environment& environment) {
  std::unique_ptr<Rasterizer> r(new Rasterizer());
  Locked& s = r->state_;
  s.device = TRY(s.context.open(instance, environment));
  s.renderer = std::make_unique<GpuVectorRenderer>(std::move(outlines));
  const gpu::Device& device = s.context.devices[s.device].first;
  s.compositor =
      std::make_unique<GpuCompositor>(GpuCompositor::with_cache_budget(device, kCacheBudget));
  return r;
}

// Reports width, height and padded row bytes of each pooled target, taken under the lock.
std::vector<std::array<std::uint32_t, 3>> Rasterizer::pooled_targets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::array<std::uint32_t, 3>> out;
  for (const auto& t : state_.targets)
    out.push_back({t.width, t.height, t.padded_bytes_per_row});
  return out;
}

std::size_t Rasterizer::cached_tiles() const {
  std::lock_guard lock(mutex_);
  return state_.compositor->cached_tiles();
}

tl::expected<RenderTarget, std::string> Rasterizer::take_target(Locked& s, std::uint32_t w,
                                                                std::uint32_t h) const {
  // Only an exact size match is reused. Removal moves the last target into the hole, so pool order
  // is not kept.
  for (std::size_t i = 0; i < s.targets.size(); ++i) {
    if (s.targets[i].width == w && s.targets[i].height == h) {
      RenderTarget found = std::move(s.targets[i]);
      if (i + 1 != s.targets.size()) s.targets[i] = std::move(s.targets.back());
      s.targets.pop_back();
      return found;
    }
  }
  const gpu::Device& device = s.context.devices[s.device].first;
  RenderTarget t;
  t.width = w;
  t.height = h;
  t.texture = device.create_texture({"tovana rasterizer target", w, h, kTargetUsage});
  t.view = gpu::TextureView(t.texture);
  // w · 4 would overflow 32 bits from 2^30 on. The texture made just above is destroyed before the
  // error returns.
  if (w >= (1u << 30)) {
    t.texture.destroy();
    return tl::make_unexpected(std::string("render target row size overflow"));
  }
  // Rounds w · 4 up to a multiple of 256 as buffer copies need: w = 100 gives 400, (400 + 255) &
  // ~255 = 512.
  t.padded_bytes_per_row = (w * 4 + 255) & ~std::uint32_t{255};
  // The buffer holds h padded rows; the padding is stripped only in finish_readback.
  t.buffer =
      device.create_buffer({"tovana rasterizer readback", std::uint64_t{t.padded_bytes_per_row} * h,
                            gpu::kBufferMapRead | gpu::kBufferCopyDst, false});
  return t;
}

tl::expected<std::vector<std::uint8_t>, std::string> Rasterizer::readback_commands(
    const std::vector<CompositionCommand>& commands, std::uint32_t w, std::uint32_t h) const {
  // Declared outside the locked block so the lock is released before finish_readback waits on the
  // device.
  gpu::SubmissionIndex index = 0;
  RenderTarget target;
  {
    std::lock_guard lock(mutex_);
    Locked& s = state_;
    const auto& [device, queue] = s.context.devices[s.device];
    TRY(check_limit(device, w, h));
    target = TRY(take_target(s, w, h));
    // The render is cleared to transparent black and covers the whole target.
    auto rendered = s.compositor->render(device, queue, *s.renderer, target.view, w, h, commands,
                                         nullptr, Rgba{0, 0, 0, 0}, PixelRegion{0, 0, w, h});
    if (!rendered) {
      target.texture.destroy();
      return tl::make_unexpected(rendered.error().message());
    }
    index = TRY(submit_readback_copy(queue, target, w, h, "tovana frame readback encoder"));
  }
  // finish_readback takes the mutex only briefly, so other renders can use the device while this
  // one polls.
  return finish_readback(index, std::move(target));
}

tl::expected<std::vector<std::uint8_t>, std::string> Rasterizer::readback_scene(
    const vector::Scene& scene, std::uint32_t w, std::uint32_t h, Rgba background) const {
  gpu::SubmissionIndex index = 0;
  RenderTarget target;
  {
    std::lock_guard lock(mutex_);
    Locked& s = state_;
    const auto& [device, queue] = s.context.devices[s.device];
    TRY(check_limit(device, w, h));
    target = TRY(take_target(s, w, h));
    // About 1/255, mapping background bytes 0..255 to 0..1: 128 becomes about 0.502.
    constexpr float k = 0.003921569f;
    const VectorRenderParams params{
        {background.r * k, background.g * k, background.b * k, background.a * k},
        w,
        h,
        AntialiasingMethod::Area};
    auto drawn = s.renderer->render_to_texture(device, queue, scene, target.view, params);
    if (!drawn) {
      // destroy() frees the texels at once, rather than when the last copy of the target goes.
      target.texture.destroy();
      return tl::make_unexpected(fmt::format("vector rendering failed: {}", drawn.error()));
    }
    index = TRY(submit_readback_copy(queue, target, w, h, "tovana scene readback encoder"));
  }
  return finish_readback(index, std::move(target));
}

tl::expected<std::vector<std::uint8_t>, std::string> Rasterizer::finish_readback(
    gpu::SubmissionIndex index, RenderTarget target) const {
  // The device is copied under the lock. Copies share the device state, so polling can run without
  // holding the mutex.
  gpu::Device device;
  {
    std::lock_guard lock(mutex_);
    device = state_.context.devices[state_.device].first;
  }
  // The map callback's one message.
  std::optional<tl::expected<void, gpu::GpuError>> message;
  // The callback writes into this frame by reference. It runs from poll once the copy is done, so
  // message is set by the time poll returns if the mapping finished.
  target.buffer.map_read([&](tl::expected<void, gpu::GpuError> r) { message = std::move(r); });
  auto polled = device.poll(index, kPollTimeout);
  const auto drop = [&](std::string why) {
    target.texture.destroy();
    target.buffer.destroy();
    return tl::make_unexpected(std::move(why));
  };
  if (!polled) {
    return drop(fmt::format("polling the GPU device failed: {}", polled.error().message));
  }
  // A successful poll without a message means the callback never ran.
  if (!message) return drop("the GPU interface closed the readback channel");
  if (!*message) {
    return drop(
        fmt::format("the readback buffer could not be mapped: {}", message->error().message));
  }
  const std::uint32_t w = target.width, h = target.height;
  const auto mapped = target.buffer.mapped_range();
  const std::size_t row = std::size_t{w} * 4;
  // The mapped range must cover every padded row; a shorter range is unmapped and the target is
  // dropped.
  if (mapped.size() < std::size_t{target.padded_bytes_per_row} * h) {
    target.buffer.unmap();
    return drop("the readback buffer could not be mapped: it is shorter than the target");
  }
  std::vector<std::uint8_t> pixels;
  pixels.reserve(row * h);
  // Only the first w · 4 bytes of each padded row are kept: 400 of every 512 when w = 100.
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* start = mapped.data() + std::size_t{y} * target.padded_bytes_per_row;
    pixels.insert(pixels.end(), start, start + row);
  }
  target.buffer.unmap();
  std::lock_guard lock(mutex_);
  // Only successful readbacks return their target to the pool. Beyond kMaxPooledTargets the target
  // is freed instead.
  if (state_.targets.size() < kMaxPooledTargets) {
    state_.targets.push_back(std::move(target));
  } else {
    target.texture.destroy();
    target.buffer.destroy();
  }
  return pixels;
}

tl::expected<std::vector<std::uint8_t>, std::string> finish_raster(
    std::vector<std::uint8_t> pixels, std::uint32_t rw, std::uint32_t rh, std::uint32_t ow,
    std::uint32_t oh, std::uint32_t requested_factor, std::uint8_t filter) {
  // Counts bytes at the rendered (supersampled) size, in 64 bits so the product cannot wrap.
  const std::uint64_t needed = std::uint64_t{rw} * 4 * rh;
  if (needed > pixels.size()) {
    return tl::make_unexpected(std::string("the GPU returned an invalid RGBA buffer"));
  }
  // The requested factor is tested, while rw and rh already carry the clamped one. So 0 or 1
  // returns the pixels as rendered, and any larger factor downsamples rw x rh to ow x oh.
  if (requested_factor <= 1) return pixels;
  auto resampled = resample_rgba8(pixels, rw, rh, ow, oh, filter);
  if (!resampled) {
    return tl::make_unexpected(
        fmt::format("downsampling the GPU render failed: {}", resampled.error()));
  }
  return std::move(*resampled);
}

tl::expected<Raster, Error> Rasterizer::rasterize(const frame::Frame& frame, std::uint32_t factor,
                                                  std::uint8_t filter) const {
  const std::uint32_t w = frame.width(), h = frame.height();
  const std::uint32_t f = effective_factor(factor);
  auto checked = check_size(w, h, f);
  if (!checked) return tl::make_unexpected(backend(checked.error()));
  // Commands are built at the supersampling factor so they fill the w·f x h·f target.
  const std::vector<CompositionCommand> commands = frame.composition_commands(f);
  auto read = readback_commands(commands, w * f, h * f);
  if (!read) return tl::make_unexpected(backend(read.error()));
  auto finished = finish_raster(std::move(*read), w * f, h * f, w, h, factor, filter);
  if (!finished) return tl::make_unexpected(backend(finished.error()));
  Raster out;
  // The image has the frame's own size, after any downsampling, and keeps the frame's position.
  out.image = {w, h, std::move(*finished)};
  out.x = frame.data().x;
  out.y = frame.data().y;
  return out;
}

tl::expected<Image, Error> Rasterizer::rasterize_scene(const vector::Scene& scene,
                                                       std::uint32_t width, std::uint32_t height,
                                                       Rgba background, std::uint32_t factor,
                                                       std::uint8_t filter) const {
  const std::uint32_t f = effective_factor(factor);
  auto checked = check_size(width, height, f);
  if (!checked) return tl::make_unexpected(backend(checked.error()));
  vector::Scene scaled;
  const vector::Scene* drawn = &scene;
  if (f > 1) {
    // Scales about the origin so the scene fills the enlarged target: at factor 2 a point at (10,
    // 5) is drawn at (20, 10).
    scaled.append(scene, Affine{double(f), 0, 0, double(f), 0, 0});
    drawn = &scaled;
  }
  auto read = readback_scene(*drawn, width * f, height * f, background);
  if (!read) return tl::make_unexpected(backend(read.error()));
  auto finished =
      finish_raster(std::move(*read), width * f, height * f, width, height, factor, filter);
  if (!finished) return tl::make_unexpected(backend(finished.error()));
  return Image{width, height, std::move(*finished)};
}

}  // namespace tovana::rasterizer::native
