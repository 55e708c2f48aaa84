/*
 * Draws a frame of raster and vector commands into a GPU texture, keeping decoded raster tiles
 * cached as GPU textures between frames. render first sizes the scratch overlays, uploads every
 * tile not yet cached, renders the erase scene, clears the target unless opaque tiles placed as
 * exact copies cover it, and then draws each command in order through draw. draw builds one
 * uniform buffer and bind group per call and submits its own pass at once. upload, render and
 * trim_texture_cache share the cache, its byte total and the tick_ counter, which orders tiles by
 * recency. Trimming runs last, with every tile of the frame protected.
 */
#include "rasterizer/compositor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::rasterizer {

namespace {

// Used by create_texture both for cached tiles, which upload fills with write_texture and draw
// samples, and for the 1 × 1 empty erase mask.
constexpr std::uint32_t kTileUsage =
    gpu::kTextureCopyDst | gpu::kTextureBinding | gpu::kTextureRenderAttachment;
// Scratch overlays are written by the vector renderer and sampled by draw.
constexpr std::uint32_t kOverlayUsage = gpu::kTextureBinding | gpu::kTextureStorageBinding;

// Clamps at the maximum instead of wrapping, so the cache byte total can stick at the top but
// never roll over to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Floors at zero, so removing a charge larger than the running total cannot wrap cache_bytes_ to a
// huge value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}
// Lets the crop check in upload compare cx + tw against the image width without wrapping: cx =
// 2^32 − 1, tw = 2 gives the maximum, which fails the check.
std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// False for NaN, since NaN never equals its floor; infinity counts as whole, so callers bound the
// magnitude separately.
bool is_whole(double v) {
  return std::floor(v) == v;
}

// A half-open rectangle in 64-bit pixels, so a tile position plus its size cannot overflow.
struct PixelRect {
  std::int64_t x0, y0, x1, y1;
};

// Whether the rectangles together cover [0, width) × [0, height), band by band between their
// edges.
bool covers(std::vector<PixelRect> rects, std::int64_t width, std::int64_t height) {
  // 0 and height are always edges, so a band left uncovered at the top or bottom is still tested:
  // one rect spanning rows 2–5 of a 10-row target gives bands [0,2), [2,5), [5,10), and [0,2)
  // fails at once.
  std::vector<std::int64_t> edges = {0, height};
  for (auto& r : rects) {
    // Clipped to the target; a rect wholly outside ends up empty and adds no edges.
    r = {std::max<std::int64_t>(r.x0, 0), std::max<std::int64_t>(r.y0, 0),
         std::min(r.x1, width), std::min(r.y1, height)};
    if (r.x0 < r.x1 && r.y0 < r.y1) edges.push_back(r.y0), edges.push_back(r.y1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (edges[i] >= height) break;
    spans.clear();
    for (const auto& r : rects) {
      // Bands lie between consecutive edges of all rects, so each non-empty rect either spans a
      // band fully or misses it.
      if (r.x0 < r.x1 && r.y0 <= edges[i] && r.y1 >= edges[i + 1]) spans.emplace_back(r.x0, r.x1);
    }
    std::sort(spans.begin(), spans.end());
    // A sweep over spans sorted by x0: spans (0,4), (3,8), (9,10) over width 10 reach 4, then 8,
    // then stop at the gap at 9, so the band is not covered.
    std::int64_t reached = 0;
    for (const auto& [x0, x1] : spans) {
      if (x0 > reached) break;
      reached = std::max(reached, x1);
    }
    if (reached < width) return false;
  }
  return true;
}

}  // namespace

// ---- Owned textures ----

CachedTexture::CachedTexture(gpu::Texture t, std::uint64_t b, std::optional<ResourceId> s)
    : texture(std::move(t)), view(texture), bytes(b), source(s) {}

// Destroys the texture held here before taking the other one, then empties other.texture so that
// other's destructor acts on the empty value rather than on the texture now owned here.
CachedTexture& CachedTexture::operator=(CachedTexture&& other) noexcept {
  if (this != &other) {
    texture.destroy();
    texture = std::move(other.texture);
    view = std::move(other.view);
    bytes = other.bytes;
    last_used = other.last_used;
    source = other.source;
    opaque = other.opaque;
    other.texture = {};
  }
  return *this;
}

// Destroys the GPU texture as soon as the owner is dropped, so evicting an entry frees its memory
// when trim erases it.
CachedTexture::~CachedTexture() {
  texture.destroy();
}

ScratchTarget::ScratchTarget(const gpu::Device& device, const char* label, std::uint32_t w,
                             std::uint32_t h)
    : width(w),
      height(h),
      texture(device.create_texture({label, w, h, kOverlayUsage})),
      view(texture) {}

// Same ownership steps as CachedTexture's move assignment: destroy the old texture, take the
// other's, empty the other's.
ScratchTarget& ScratchTarget::operator=(ScratchTarget&& other) noexcept {
  if (this != &other) {
    texture.destroy();
    width = other.width;
    height = other.height;
    texture = std::move(other.texture);
    view = std::move(other.view);
    other.texture = {};
  }
  return *this;
}

ScratchTarget::~ScratchTarget() {
  texture.destroy();
}

// The byte charge is computed in 64 bits, so 65536 × 65536 × 4 does not overflow.
CachedTexture create_texture(const gpu::Device& device, const char* label, std::uint32_t width,
                             std::uint32_t height, std::optional<ResourceId> source) {
  return CachedTexture(device.create_texture({label, width, height, kTileUsage}),
                       std::uint64_t{width} * height * 4, source);
}

std::vector<std::uint8_t> premultiply_raster_tile_rgba8(std::span<const std::uint8_t> pixels,
                                                        std::size_t stride, std::uint32_t cx,
                                                        std::uint32_t cy, std::uint32_t tw,
                                                        std::uint32_t th) {
  // Output rows are packed tw × 4 bytes apart, whatever the source stride.
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  std::uint8_t* o = out.data();
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::uint8_t* s = pixels.data() + (std::size_t{cy} + y) * stride + std::size_t{cx} * 4;
    for (std::uint32_t x = 0; x < tw; ++x, s += 4, o += 4) {
      const std::uint32_t a = s[3];
      for (int k = 0; k < 3; ++k) {
        // Multiplying by 32897 and shifting by 23 divides by 255, and adding 127 rounds: c = 255,
        // a = 128 gives 32767 × 32897 >> 23 = 128. The largest product, 65152 × 32897, stays below
        // 2^32.
        o[k] = static_cast<std::uint8_t>(((s[k] * a + 127) * 32897u) >> 23);
      }
      // Alpha is copied unchanged; only the colour channels are scaled.
      o[3] = s[3];
    }
  }
  return out;
}

// ---- The compositor ----

GpuCompositor::GpuCompositor(const gpu::Device& device, std::uint64_t budget)
    : bind_group_layout_(
          device.create_bind_group_layout("tovana raster compositor bind group layout")),
      sampler_(device.create_sampler({"tovana raster compositor sampler"})),
      empty_erase_mask_(create_texture(device, "tovana empty erase mask", 1, 1, std::nullopt)),
      cache_budget_(budget) {
  pipeline_ =
      device.create_render_pipeline({"tovana raster compositor pipeline", bind_group_layout_,
                                     gpu::BlendMode::PremultipliedSourceOver});
}

GpuCompositor GpuCompositor::with_cache_budget(const gpu::Device& device, std::uint64_t budget) {
  return GpuCompositor(device, budget);
}

// The pointer is into the map and stays valid until that id is replaced by upload or erased by
// trimming.
const CachedTexture* GpuCompositor::cached(const ResourceId& tile) const {
  auto it = cache_.find(tile);
  return it == cache_.end() ? nullptr : &it->second;
}

// Each call makes its own uniform buffer, bind group and encoder and submits immediately, so draws
// reach the queue in the order render issues them.
void GpuCompositor::draw(const gpu::Device& device, const gpu::Queue& queue, const DrawParams& p) {
  const auto& [a, b, c, d, e, f] = p.affine;
  gpu::DrawUniforms u;
  u.linear = {float(a), float(b), float(c), float(d)};
  u.translation_source = {float(e), float(f), float(p.source_width), float(p.source_height)};
  u.target_options = {float(p.target_width), float(p.target_height), p.opacity,
                      p.erase_applies ? 1.0f : 0.0f};
  // Flags an identity linear part with whole-pixel translation, the same test render uses when
  // deciding that opaque tiles overwrite the target.
  const bool exact = a == 1 && b == 0 && c == 0 && d == 1 && is_whole(e) && is_whole(f);
  u.format_options = {0, exact ? 1.0f : 0.0f, 0, 0};
  u.sampling_options = {float(p.first_x), float(p.first_y), float(p.texture_width),
                        float(p.texture_height)};
  const auto bytes = u.bytes();
  gpu::Buffer uniforms =
      device.create_buffer_init("tovana raster compositor uniforms", bytes, gpu::kBufferUniform);
  const gpu::BindGroup group =
      device.create_bind_group("tovana raster compositor bind group", bind_group_layout_, *p.source,
                               *p.erase, sampler_, uniforms);
  gpu::CommandEncoder encoder("tovana raster compositor encoder");
  // Load keeps what earlier passes drew, so each draw blends over the previous ones.
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"tovana raster compositor pass", *p.target, gpu::LoadOp::Load, {}});
  // The scissor confines blending to the clamped region; pixels outside it keep the cleared or
  // loaded colour.
  pass.set_scissor_rect(p.scissor.x, p.scissor.y, p.scissor.width, p.scissor.height);
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, group);
  pass.draw(6, 1);
  pass.end();
  queue.submit(encoder.finish());
}

tl::expected<void, Error> GpuCompositor::upload(const gpu::Device& device, const gpu::Queue& queue,
                                                const RasterCommand& command, const ResourceId& id,
                                                const PreparedRasterTile& tile) {
  // A tile reaches upload only when it is not cached, so without decoded pixels it cannot be
  // drawn.
  if (!command.pixels) {
    return tl::make_unexpected(
        Error::invalid(fmt::format("raster tile {} is not resident on the GPU", id.to_string())));
  }
  const SharedBytes& pixels = *command.pixels;
  // The area is computed in 64 bits and bounded before multiplying by 4: a 3 × 2 image must have
  // exactly 24 bytes.
  const std::uint64_t area = std::uint64_t{command.width} * command.height;
  if (area > std::numeric_limits<std::size_t>::max() / 4 || area * 4 != pixels.size()) {
    return tl::make_unexpected(Error::invalid(fmt::format(
        "raster image {} has invalid dimensions or byte length", command.source.to_string())));
  }
  // The texture holds the padding too, which is why draw samples from first_x = pad_left.
  const std::uint32_t tw = tile.pad_left + tile.width + tile.pad_right;
  const std::uint32_t th = tile.pad_top + tile.height + tile.pad_bottom;
  const std::uint32_t limit = device.limits().max_texture_dimension_2d;
  if (tw > limit || th > limit) {
    return tl::make_unexpected(Error::invalid(
        fmt::format("raster image {}x{} exceeds the device limit {}", tw, th, limit)));
  }
  // When pad_left exceeds x, cx wraps to near 2^32; saturating_add32 then pushes cx + tw past the
  // width and the crop is rejected.
  const std::uint32_t cx = tile.x - tile.pad_left;  // wraps like the tile's own arithmetic
  const std::uint32_t cy = tile.y - tile.pad_top;
  if (saturating_add32(cx, tw) > command.width || saturating_add32(cy, th) > command.height ||
      tw == 0 || th == 0) {
    return tl::make_unexpected(Error::invalid("native raster tile crop is invalid"));
  }
  // span ends at the last pixel of the last row, not at a full row: width 10 (stride 40), cx 2, cy
  // 1, tw 3, th 2 gives offset 48, span 52, bytes 48 through 99.
  const std::uint64_t stride = std::uint64_t{command.width} * 4;
  const std::uint64_t offset = std::uint64_t{cy} * stride + std::uint64_t{cx} * 4;
  const std::uint64_t span = std::uint64_t{th - 1} * stride + std::uint64_t{tw} * 4;
  if (offset > std::numeric_limits<std::size_t>::max() - span) {
    return tl::make_unexpected(Error::invalid("native raster tile byte range exceeds usize"));
  }
  if (offset + span > pixels.size()) {
    return tl::make_unexpected(Error::invalid("native raster pixels are truncated"));
  }

  bool opaque = true;
  // Stops at the first texel whose alpha is not 255; y * stride is computed in 64 bits since
  // stride is.
  for (std::uint32_t y = 0; y < th && opaque; ++y) {
    const std::uint8_t* row = pixels.data() + offset + y * stride;
    for (std::uint32_t x = 0; x < tw; ++x) {
      if (row[x * 4 + 3] != 255) {
        opaque = false;
        break;
      }
    }
  }
  CachedTexture entry =
      create_texture(device, "tovana decoded native raster tile", tw, th, command.source);
  tl::expected<void, gpu::GpuError> written;
  // Premultiplying with alpha 255 leaves every channel unchanged, so opaque tiles are written
  // straight from the source rows using the image stride.
  if (opaque) {
    written = queue.write_texture(entry.texture, 0, 0, pixels.span().subspan(offset, span),
                                  static_cast<std::uint32_t>(stride), th, tw, th);
  } else {
    const auto packed = premultiply_raster_tile_rgba8(pixels.span(), stride, cx, cy, tw, th);
    written = queue.write_texture(entry.texture, 0, 0, packed, tw * 4, th, tw, th);
  }
  // On failure the new texture is dropped and destroyed, and the cache is left as it was.
  if (!written) return tl::make_unexpected(Error::backend(written.error().message));
  entry.opaque = opaque;
  // render advances tick_ just before calling upload, so the new tile carries the current tick.
  entry.last_used = tick_;
  // Replacing an entry under the same id first removes the old charge, so the same bytes are never
  // counted twice.
  if (auto old = cache_.find(id); old != cache_.end()) {
    cache_bytes_ = saturating_sub(cache_bytes_, old->second.bytes);
    cache_.erase(old);
  }
  cache_bytes_ = saturating_add(cache_bytes_, entry.bytes);
  cache_.emplace(id, std::move(entry));
  ++uploads_;
  return {};
}

tl::expected<void, Error> GpuCompositor::render(const gpu::Device& device, const gpu::Queue& queue,
                                                GpuVectorRenderer& renderer,
                                                const gpu::TextureView& target, std::uint32_t width,
                                                std::uint32_t height,
                                                const std::vector<CompositionCommand>& commands,
                                                const vector::Scene* erase, Rgba background,
                                                PixelRegion region) {
  // Nothing is cleared, uploaded or trimmed for an empty target.
  if (width == 0 || height == 0) return {};

  const bool any_vector = std::any_of(commands.begin(), commands.end(), [](const auto& c) {
    return std::holds_alternative<VectorCommand>(c);
  });
  // Recreated whenever the target size changes; reset destroys the old texture before the new one
  // is made.
  auto ensure = [&](std::optional<ScratchTarget>& scratch, const char* label) {
    if (!scratch || scratch->width != width || scratch->height != height) {
      scratch.reset();
      scratch.emplace(device, label, width, height);
    }
  };
  if (any_vector) ensure(vector_target_, "tovana vector overlay");
  if (erase) ensure(erase_target_, "tovana erase overlay");

  // Collected before any upload so that the final trim cannot evict a tile of this frame.
  std::unordered_set<ResourceId> protect;
  for (const auto& command : commands) {
    if (const auto* raster = std::get_if<RasterCommand>(&command); raster && raster->tiles) {
      for (const auto& [id, tile] : *raster->tiles)
        protect.insert(id);
    }
  }

  for (const auto& command : commands) {
    const auto* raster = std::get_if<RasterCommand>(&command);
    if (!raster || !raster->tiles) continue;
    for (const auto& [id, tile] : *raster->tiles) {
      // Each tile gets its own tick, so within a frame later tiles count as more recently used.
      ++tick_;
      if (auto it = cache_.find(id); it != cache_.end()) {
        it->second.last_used = tick_;
        continue;
      }
      // An upload error stops the frame before any drawing; tiles already uploaded stay cached and
      // no trim runs.
      auto uploaded = upload(device, queue, *raster, id, tile);
      if (!uploaded) return tl::make_unexpected(std::move(uploaded.error()));
    }
  }

  const VectorRenderParams overlay_params{{}, width, height, AntialiasingMethod::Area};
  // The erase scene is rendered once and shared by every raster command that asks to be cut.
  if (erase) {
    auto drawn =
        renderer.render_to_texture(device, queue, *erase, erase_target_->view, overlay_params);
    if (!drawn) return tl::make_unexpected(Error::backend(drawn.error()));
  }

  PixelRegion scissor;
  // x and y are clamped first so width − x cannot underflow: width 100 with region x 90, width 30
  // gives x 90, width 10, and region x 150 gives an empty scissor.
  scissor.x = std::min(width, region.x);
  scissor.y = std::min(height, region.y);
  scissor.width = std::min(width - scissor.x, region.width);
  scissor.height = std::min(height - scissor.y, region.height);

  // Opaque tiles drawn as exact copies overwrite every pixel under them, whatever was there;
  // when they cover the whole target, clearing it first would be undone pixel for pixel.
  bool overwritten = false;
  // The clear is skipped only when drawing reaches the whole target and the texture is exactly
  // width × height.
  const gpu::Texture target_texture = target.texture();
  if (scissor.x == 0 && scissor.y == 0 && scissor.width == width && scissor.height == height &&
      target_texture.valid() && target_texture.width() == width &&
      target_texture.height() == height) {
    std::vector<PixelRect> rects;
    constexpr double kExactFloat = 16777216.0;  // whole numbers up to here survive as floats
    for (const auto& command : commands) {
      const auto* raster = std::get_if<RasterCommand>(&command);
      // Erased commands may have holes cut in them; opacity below 1, or NaN, which fails >= 1,
      // would let the cleared colour show through.
      if (!raster || !raster->tiles || (erase != nullptr && raster->erase) ||
          !(raster->opacity >= 1.0f)) {
        continue;
      }
      const auto& [a, b, c, d, e, f] = raster->transform;
      // Only pure translations land on whole pixels as exact copies.
      if (!(a == 1 && b == 0 && c == 0 && d == 1)) continue;
      for (const auto& [id, tile] : *raster->tiles) {
        const auto it = cache_.find(id);
        if (it == cache_.end() || !it->second.opaque) continue;
        // The tile's target position, the same translation that draw receives when a = d = 1 and b
        // = c = 0.
        const double x = e + double(tile.x), y = f + double(tile.y);
        if (!is_whole(x) || !is_whole(y) || !(std::abs(x) < kExactFloat) ||
            !(std::abs(y) < kExactFloat) || tile.width >= kExactFloat ||
            tile.height >= kExactFloat) {
          continue;
        }
        const auto x0 = static_cast<std::int64_t>(x), y0 = static_cast<std::int64_t>(y);
        // Only the unpadded tile area counts, since padding texels are not drawn as tile content.
        rects.push_back({x0, y0, x0 + std::int64_t{tile.width}, y0 + std::int64_t{tile.height}});
      }
    }
    overwritten = !rects.empty() && covers(std::move(rects), width, height);
  }

  // When the clear runs it covers the whole target, even where the scissor stops drawing.
  if (!overwritten) {
    gpu::CommandEncoder encoder("tovana raster compositor clear encoder");
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"tovana raster compositor clear pass",
         target,
         gpu::LoadOp::Clear,
         {background.r / 255.0, background.g / 255.0, background.b / 255.0, background.a / 255.0}});
    pass.end();
    queue.submit(encoder.finish());
  }

  // An empty scissor skips all drawing, but the target is still cleared and the cache trimmed.
  if (scissor.width != 0 && scissor.height != 0) {
    for (const auto& command : commands) {
      if (const auto* vec = std::get_if<VectorCommand>(&command)) {
        // vector_target_ exists here because any_vector was true; the overlay is redrawn for each
        // vector command and blended over the whole target.
        auto drawn = renderer.render_to_texture(device, queue, vec->scene, vector_target_->view,
                                                overlay_params);
        if (!drawn) return tl::make_unexpected(Error::backend(drawn.error()));
        draw(device, queue,
             {&vector_target_->view, &empty_erase_mask_.view, &target, kIdentity, width, height, 0,
              0, width, height, width, height, 1.0f, false, scissor});
        continue;
      }
      const auto& raster = std::get<RasterCommand>(command);
      if (!raster.tiles) continue;
      const bool erase_applies = erase != nullptr && raster.erase;
      // The bind group always needs an erase texture, so the 1 × 1 empty mask stands in when
      // erasing does not apply.
      const gpu::TextureView* erase_view =
          erase_applies ? &erase_target_->view : &empty_erase_mask_.view;
      // Clamps opacity to [0, 1]; NaN fails > 0 and becomes 0.
      const float opacity = raster.opacity > 0 ? std::min(raster.opacity, 1.0f) : 0.0f;
      const auto& [a, b, c, d, e, f] = raster.transform;
      for (const auto& [id, tile] : *raster.tiles) {
        // at cannot fail here: the upload loop cached every tile, and nothing is evicted before
        // the trim at the end.
        const CachedTexture& texture = cache_.at(id);
        const double x = tile.x, y = tile.y;
        // The affine is applied to the tile origin: with a = d = 2, e = 10 and tile.x = 256 the
        // translation is 10 + 512 = 522.
        draw(device, queue,
             {&texture.view, erase_view, &target,
              Affine{a, b, c, d, e + a * x + c * y, f + b * x + d * y}, tile.width, tile.height,
              tile.pad_left, tile.pad_top, tile.pad_left + tile.width + tile.pad_right,
              tile.pad_top + tile.height + tile.pad_bottom, width, height, opacity, erase_applies,
              scissor});
      }
    }
  }

  // Trimming after drawing lets the budget be exceeded during a frame, but not carried into the
  // next one, unless protected tiles alone exceed it.
  trim_cache_protected(protect);
  return {};
}

void GpuCompositor::trim_cache_protected(const std::unordered_set<ResourceId>& protect) {
  trim_texture_cache(cache_, cache_bytes_, cache_budget_, protect);
}

void trim_texture_cache(TextureCache& cache, std::uint64_t& cache_bytes, std::uint64_t budget,
                        const std::unordered_set<ResourceId>& protect) {
  // Each eviction rescans the whole cache for the oldest unprotected entry.
  while (cache_bytes > budget) {
    auto victim = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (protect.count(it->first) != 0) continue;
      // The tie-break by id bytes makes the victim independent of hash-map iteration order.
      if (victim == cache.end() || it->second.last_used < victim->second.last_used ||
          (it->second.last_used == victim->second.last_used &&
           it->first.bytes() < victim->first.bytes())) {
        victim = it;
      }
    }
    // Only protected entries remain, so the cache stays over budget until a later trim.
    if (victim == cache.end()) return;
    cache_bytes = saturating_sub(cache_bytes, victim->second.bytes);
    cache.erase(victim);
  }
}

}  // namespace tovana::rasterizer
