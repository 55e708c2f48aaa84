/*
 * A CPU implementation of a small GPU-style API, made of an instance, adapters, a device with its
 * queue, textures, buffers, bind groups and render passes that draw textured quads. Encoder and
 * pass calls push closures into the command buffer's steps, and Queue::submit runs them
 * synchronously in recording order. Queue writes take effect at once. Buffer map requests wait in
 * the shared DeviceState until Device::poll delivers them. Each texture tracks a content box, 16 ×
 * 16 block marks and an opaque flag, which clears, writes and draws keep up to date so that later
 * draws can skip transparent texels. run_quad is the only drawing program: it inverts the
 * uniforms' affine to map target pixels back to source texels.
 */
#include "rasterizer/gpu.hpp"

#include "rasterizer/blend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovana::rasterizer::gpu {

// A rectangle [x0, x1) × [y0, y1) of texels.
struct Box {
  // The box is half-open: it is empty when either extent is zero or negative, for example x0 ==
  // x1.
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  // Empty boxes are ignored instead of widening the result. For example, {0,0,0,0} united with
  // {2,3,5,6} gives {2,3,5,6}, not {0,0,5,6}.
  Box united(const Box& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
};

// Texels are RGBA, 4 bytes per texel, row-major with width × 4 bytes per row. They are left empty
// when the texture exceeded the device limits or was destroyed, and every reader checks for that.
struct TextureState {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t usage = 0;
  std::vector<std::uint8_t> texels;
  // Outside this box, and outside the marked blocks of kBlock × kBlock texels, every texel is
  // (0, 0, 0, 0): draws from the texture skip the rest.
  Box content;
  // One byte per kBlock × kBlock block, row-major with blocks_x entries per row; nonzero means the
  // block may hold content.
  std::vector<std::uint8_t> blocks;
  std::uint32_t blocks_x = 0;
  // Every texel has alpha 255.
  bool opaque = false;

  static constexpr std::uint32_t kBlock = 16;

  // Sizes are rounded up so that partial edge blocks count. For example, a 33 × 16 texture gets
  // blocks_x = 3 and 3 blocks.
  void init_blocks() {
    blocks_x = (width + kBlock - 1) / kBlock;
    blocks.assign(std::size_t{blocks_x} * ((height + kBlock - 1) / kBlock), 0);
  }
  // reset_marks(true) marks everything as possible content, for when the texels can no longer be
  // tracked; reset_marks(false) declares the texture fully transparent.
  void reset_marks(bool all) {
    std::fill(blocks.begin(), blocks.end(), all ? 1 : 0);
    content = all ? Box{0, 0, width, height} : Box{};
  }
  // Only the right and bottom edges are clamped to the texture. For example, marking {10,0,40,20}
  // in a 64 × 64 texture sets blocks x 0 to 2 in block rows 0 and 1, since (40−1)/16 = 2 and
  // (20−1)/16 = 1.
  void mark(Box b) {
    b.x1 = std::min(b.x1, width), b.y1 = std::min(b.y1, height);
    if (b.empty()) return;
    content = content.united(b);
    for (std::uint32_t by = b.y0 / kBlock; by <= (b.y1 - 1) / kBlock; ++by) {
      std::fill_n(blocks.begin() + std::size_t{by} * blocks_x + b.x0 / kBlock,
                  (b.x1 - 1) / kBlock - b.x0 / kBlock + 1, 1);
    }
  }
  // There is no bounds check, so x and y must lie inside the texture.
  bool marked(std::uint32_t x, std::uint32_t y) const {
    return blocks[std::size_t{y / kBlock} * blocks_x + x / kBlock] != 0;
  }
};

// Shared by the Device, its Queue and every buffer it creates; the mutex guards submitted and
// pending_maps.
struct DeviceState {
  Limits limits;
  Features features;
  std::mutex mutex;
  SubmissionIndex submitted = 0;
  std::vector<std::pair<std::shared_ptr<BufferState>, Buffer::MapCallback>> pending_maps;
};

struct BufferState {
  std::string label;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  std::vector<std::uint8_t> data;
  // mapped and map_pending together allow one outstanding map request at a time; poll turns
  // pending into mapped.
  bool mapped = false;
  bool map_pending = false;
  std::shared_ptr<DeviceState> device;
};

namespace {

// NaN and values at or below 0 give 0, values at or above 1 give 255, and the rest are rounded.
// For example, 0.5 × 255 = 127.5 rounds to 128.
std::uint8_t unorm8(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0));
}

using blend::blend_span;

}  // namespace

// ---- Uniforms ----

std::array<std::uint8_t, 80> DrawUniforms::bytes() const {
  // Five rows of four floats, 16 bytes each, in this fixed order, give the 80 bytes. from_bytes
  // reads back the same order, so both lists must change together.
  std::array<std::uint8_t, 80> out{};
  const std::array<const std::array<float, 4>*, 5> rows = {
      &linear, &translation_source, &target_options, &format_options, &sampling_options};
  for (std::size_t i = 0; i < rows.size(); ++i)
    std::memcpy(out.data() + i * 16, rows[i]->data(), 16);
  return out;
}

DrawUniforms DrawUniforms::from_bytes(std::span<const std::uint8_t, 80> bytes) {
  DrawUniforms u;
  const std::array<std::array<float, 4>*, 5> rows = {
      &u.linear, &u.translation_source, &u.target_options, &u.format_options, &u.sampling_options};
  for (std::size_t i = 0; i < rows.size(); ++i)
    std::memcpy(rows[i]->data(), bytes.data() + i * 16, 16);
  return u;
}

// ---- Textures ----

std::uint32_t Texture::width() const {
  return state_->width;
}
std::uint32_t Texture::height() const {
  return state_->height;
}
std::uint32_t Texture::usage() const {
  return state_->usage;
}
const std::string& Texture::label() const {
  return state_->label;
}

// Frees the texel memory but keeps width and height. Draws to or from the texture, and copies from
// it, then return early because the texels are empty.
void Texture::destroy() {
  if (!state_) return;
  state_->texels.clear();
  state_->texels.shrink_to_fit();
  state_->reset_marks(false);
  state_->opaque = false;
}

// The caller may write any texel through the span, so every block is marked when texels exist and
// opacity is forgotten.
std::span<std::uint8_t> Texture::storage() const {
  state_->reset_marks(!state_->texels.empty());
  state_->opaque = false;
  return state_->texels;
}

// Replaces all marks with the given x, y, width, height rectangles. Each origin is clamped into
// the texture and each extent to what remains. For example, {90,0,50,10} on a 100-wide texture
// marks {90,0,100,10}.
void Texture::set_content(std::span<const std::array<std::uint32_t, 4>> parts) const {
  state_->reset_marks(false);
  state_->opaque = false;
  for (const auto& [x, y, w, h] : parts) {
    const auto x0 = std::min(x, state_->width), y0 = std::min(y, state_->height);
    state_->mark(
        {x0, y0, x0 + std::min(w, state_->width - x0), y0 + std::min(h, state_->height - y0)});
  }
}

std::vector<std::array<std::uint32_t, 4>> Texture::content_parts() const {
  // Runs of marked blocks along each row of blocks, one rectangle per run.
  std::vector<std::array<std::uint32_t, 4>> out;
  const TextureState& t = *state_;
  constexpr std::uint32_t k = TextureState::kBlock;
  // A texture without blocks, such as one over the size limit, has no content parts.
  if (t.blocks_x == 0) return out;
  const auto rows = static_cast<std::uint32_t>(t.blocks.size() / t.blocks_x);
  for (std::uint32_t by = 0; by < rows; ++by) {
    const std::uint8_t* row = t.blocks.data() + std::size_t{by} * t.blocks_x;
    for (std::uint32_t bx = 0; bx < t.blocks_x;) {
      if (!row[bx]) {
        ++bx;
        continue;
      }
      const std::uint32_t start = bx;
      while (bx < t.blocks_x && row[bx]) ++bx;
      const std::uint32_t x = start * k, y = by * k;
      // Widths and heights are clipped at the texture edge. For example, block row 1,1,0,1 in a
      // 60-wide texture gives {0,y,32,16} and {48,y,12,16}.
      out.push_back({x, y, std::min(bx * k, t.width) - x, std::min(k, t.height - y)});
    }
  }
  return out;
}

// ---- Buffers ----

std::uint64_t Buffer::size() const {
  return state_->size;
}
const std::string& Buffer::label() const {
  return state_->label;
}

// A request is refused at once through the callback when the buffer lacks map-read usage or is
// already mapped or pending. Otherwise it is queued on the device and completed only by
// Device::poll.
void Buffer::map_read(MapCallback callback) const {
  if ((state_->usage & kBufferMapRead) == 0 || state_->mapped || state_->map_pending) {
    callback(tl::make_unexpected(
        GpuError{fmt::format("buffer \"{}\" cannot be mapped for reading now", state_->label)}));
    return;
  }
  state_->map_pending = true;
  std::lock_guard lock(state_->device->mutex);
  state_->device->pending_maps.emplace_back(state_, std::move(callback));
}

// Returns an empty span unless the buffer is currently mapped.
std::span<const std::uint8_t> Buffer::mapped_range() const {
  if (!state_->mapped) return {};
  return state_->data;
}

// Only clears the mapped flag; the data stays and a new map_read is then allowed.
void Buffer::unmap() const {
  state_->mapped = false;
}

// Size becomes 0 with the data, so later write_buffer calls are dropped by their range check.
void Buffer::destroy() {
  if (!state_) return;
  state_->data.clear();
  state_->data.shrink_to_fit();
  state_->size = 0;
}

// ---- The quad program ----

namespace {

struct Rgba32 {
  float r = 0, g = 0, b = 0, a = 0;
};

// Coordinates outside the texture are clamped to its edge. Callers must first make sure the texels
// are not empty.
Rgba32 fetch(const TextureState& t, std::int64_t x, std::int64_t y) {
  x = std::clamp<std::int64_t>(x, 0, std::int64_t{t.width} - 1);
  y = std::clamp<std::int64_t>(y, 0, std::int64_t{t.height} - 1);
  const std::uint8_t* p = t.texels.data() + (static_cast<std::size_t>(y) * t.width + x) * 4;
  constexpr float k = 1.0f / 255.0f;
  return {p[0] * k, p[1] * k, p[2] * k, p[3] * k};
}

// Bilinear sampling at a position in texel units (texel centres at half-integers), clamped to
// the edge.
Rgba32 sample(const TextureState& t, double u, double v) {
  if (t.texels.empty()) return {};
  // Texel centres sit at half-integers, so the half is taken off before flooring. For example, u =
  // 2.0 gives x = 1.5, x0 = 1 and wx = 0.5, which weighs texels 1 and 2 equally.
  const double x = u - 0.5, y = v - 0.5;
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
  const auto wx = static_cast<float>(x - fx0), wy = static_cast<float>(y - fy0);
  const Rgba32 p00 = fetch(t, x0, y0), p10 = fetch(t, x0 + 1, y0);
  const Rgba32 p01 = fetch(t, x0, y0 + 1), p11 = fetch(t, x0 + 1, y0 + 1);
  auto mix = [&](float a, float b, float c, float d) {
    const float top = a + (b - a) * wx;
    const float bottom = c + (d - c) * wx;
    return top + (bottom - top) * wy;
  };
  return {mix(p00.r, p10.r, p01.r, p11.r), mix(p00.g, p10.g, p01.g, p11.g),
          mix(p00.b, p10.b, p01.b, p11.b), mix(p00.a, p10.a, p01.a, p11.a)};
}

// Replace stores the source as it is. Any other mode is premultiplied source-over, result = source
// + destination × (1 − source alpha). For example, s.r 0.25 with s.a 0.5 over 200 gives 0.25 +
// 0.392 = 0.642, stored as 164.
void blend(std::uint8_t* d, const Rgba32& s, BlendMode mode) {
  if (mode == BlendMode::Replace) {
    d[0] = unorm8(s.r), d[1] = unorm8(s.g), d[2] = unorm8(s.b), d[3] = unorm8(s.a);
    return;
  }
  const double keep = 1.0 - s.a;
  constexpr double k = 1.0 / 255.0;
  d[0] = unorm8(s.r + d[0] * k * keep);
  d[1] = unorm8(s.g + d[1] * k * keep);
  d[2] = unorm8(s.b + d[2] * k * keep);
  d[3] = unorm8(s.a + d[3] * k * keep);
}

// Captured by value in a recorded step; the shared pointers keep both textures alive until the
// step runs at submit.
struct QuadDraw {
  std::shared_ptr<TextureState> target;
  std::shared_ptr<TextureState> source;
  std::shared_ptr<TextureState> erase;
  DrawUniforms u;
  BlendMode blend = BlendMode::PremultipliedSourceOver;
  // x, y, width, height in target pixels, clamped against the target only when the quad runs.
  std::array<std::uint32_t, 4> scissor{};
};

// Uniforms: linear = a, b, c, d; translation_source = e, f, source width sw, source height sh;
// target_options = draw width, draw height, opacity, erase flag; format_options[1] > 0 selects
// nearest sampling; sampling_options = first source texel x and y, texture width and height. A
// source point (cx, cy) lands at (a·cx + c·cy + e, b·cx + d·cy + f).
void run_quad(const QuadDraw& q) {
  TextureState& target = *q.target;
  if (target.texels.empty()) return;
  const double a = q.u.linear[0], b = q.u.linear[1], c = q.u.linear[2], d = q.u.linear[3];
  const double e = q.u.translation_source[0], f = q.u.translation_source[1];
  const double sw = q.u.translation_source[2], sh = q.u.translation_source[3];
  const double tw = q.u.target_options[0], th = q.u.target_options[1];
  const double opacity = q.u.target_options[2];
  const bool erase_on = q.u.target_options[3] > 0 && q.erase && !q.erase->texels.empty();
  const bool exact = q.u.format_options[1] > 0;
  const double first_x = q.u.sampling_options[0], first_y = q.u.sampling_options[1];
  const double texture_w = q.u.sampling_options[2], texture_h = q.u.sampling_options[3];
  const TextureState& source = *q.source;
  const double det = a * d - b * c;
  // A singular or non-finite linear part cannot be inverted, and an empty source or a zero,
  // negative or NaN source size draws nothing.
  if (det == 0 || !std::isfinite(det) || source.texels.empty() || !(sw > 0) || !(sh > 0)) return;
  // The draw's clip space is the target size of the uniforms; positions are scaled into the
  // attachment when the two differ.
  const double scale_x = target.width / tw, scale_y = target.height / th;

  // The parallelogram's bounding box in attachment pixels, inside the scissor.
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  // The four corners of the source rectangle give the bounding box of the transformed
  // parallelogram.
  for (auto [cx, cy] : {std::pair{0.0, 0.0}, {sw, 0.0}, {0.0, sh}, {sw, sh}}) {
    const double x = (a * cx + c * cy + e) * scale_x, y = (b * cx + d * cy + f) * scale_y;
    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  // Only texels inside the source's content box (widened by one for filtering) can add anything.
  const Box& content = source.content;
  // An empty content box means every source texel is transparent, so nothing would change.
  if (content.empty()) return;
  // The content box is mapped only for axis-aligned transforms, where it stays a rectangle; a
  // rotated or sheared quad keeps the full bounding box.
  if (b == 0 && c == 0) {
    const double lo_x = content.x0 - first_x - 1, hi_x = content.x1 - first_x + 1;
    const double lo_y = content.y0 - first_y - 1, hi_y = content.y1 - first_y + 1;
    const double x0 = (a * lo_x + e) * scale_x, x1 = (a * hi_x + e) * scale_x;
    const double y0 = (d * lo_y + f) * scale_y, y1 = (d * hi_y + f) * scale_y;
    min_x = std::max(min_x, std::min(x0, x1)), max_x = std::min(max_x, std::max(x0, x1));
    min_y = std::max(min_y, std::min(y0, y1)), max_y = std::min(max_y, std::max(y0, y1));
  }
  // NaN and values at or below lo give lo, and values at or above hi give hi.
  const auto clampi = [](double v, std::uint32_t lo, std::uint32_t hi) {
    if (!(v > lo)) return lo;
    if (v >= hi) return hi;
    return static_cast<std::uint32_t>(v);
  };
  const std::uint32_t sx1 = std::min(target.width, q.scissor[0] + q.scissor[2]);
  const std::uint32_t sy1 = std::min(target.height, q.scissor[1] + q.scissor[3]);
  // The box is widened by half a pixel on each side before rounding, so pixels whose centres touch
  // the edge are included.
  const std::uint32_t px0 = clampi(std::floor(min_x - 0.5), q.scissor[0], sx1);
  const std::uint32_t px1 = clampi(std::ceil(max_x + 0.5), q.scissor[0], sx1);
  const std::uint32_t py0 = clampi(std::floor(min_y - 0.5), q.scissor[1], sy1);
  const std::uint32_t py1 = clampi(std::ceil(max_y + 0.5), q.scissor[1], sy1);
  if (px0 >= px1 || py0 >= py1) return;

  // Inverse of the linear part, from attachment pixels back to source pixels.
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  // The ratio between the texture's real size and the size given in the uniforms. For example, a
  // 512-wide texture described as 256 wide gives 2, so each source unit spans two texels.
  const double texel_scale_x = source.width / texture_w, texel_scale_y = source.height / texture_h;
  // The integer fast path applies only to an identity linear part at scale 1, full opacity,
  // nearest sampling, no erase and source-over blending, where each pixel maps to exactly one
  // texel.
  const bool plain_copy = exact && opacity == 1 && !erase_on &&
                          q.blend == BlendMode::PremultipliedSourceOver && a == 1 && b == 0 &&
                          c == 0 && d == 1 && scale_x == 1 && scale_y == 1 && texel_scale_x == 1 &&
                          texel_scale_y == 1;
  // Accumulates every pixel row or pixel touched, so the target's marks can be widened once at the
  // end.
  Box drawn;
  for (std::uint32_t py = py0; py < py1; ++py) {
    std::uint8_t* row = target.texels.data() + static_cast<std::size_t>(py) * target.width * 4;
    // The pixel centre's y in draw space minus the translation, which is the source-local y at
    // identity scale.
    const double y = (py + 0.5) / scale_y - f;
    if (plain_copy) {
      // Whole-pixel translation at full opacity: texel (px - e + first_x, py - f + first_y) lands
      // on pixel (px, py), so rows are copied or blended with integer arithmetic (the same
      // results as the general path below), skipping blocks known to be transparent.
      const double sy = y;
      // Rows outside the source rectangle are left untouched.
      if (!(sy >= 0 && sy < sh)) continue;
      const auto ty = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(first_y + sy)),
                                               0, std::int64_t{source.height} - 1);
      // Offset from a target column to its source column. For example, first_x 16 and e 100 give
      // ox = −84, so pixel 100 reads texel 16.
      const auto ox = static_cast<std::int64_t>(first_x - e);
      // Target columns covered by the source, from e to e + sw, intersected with the clipped pixel
      // range.
      const auto lo = std::max<std::int64_t>(px0, static_cast<std::int64_t>(e));
      const auto hi = std::min<std::int64_t>(px1, static_cast<std::int64_t>(e + sw));
      if (lo >= hi) continue;
      const std::uint8_t* src_row =
          source.texels.data() + static_cast<std::size_t>(ty) * source.width * 4;
      // When the whole span reads inside the source row, no per-texel clamping is needed.
      const bool inside = lo + ox >= 0 && hi + ox <= std::int64_t{source.width};
      // With every source alpha at 255, source-over equals a copy, so the span is copied in one
      // memcpy.
      if (inside && source.opaque) {
        std::memcpy(row + lo * 4, src_row + (lo + ox) * 4, static_cast<std::size_t>(hi - lo) * 4);
      } else if (inside) {
        // Only the runs of marked blocks along the source row; every texel of the others is
        // transparent, which leaves the target as it is.
        constexpr std::int64_t kBlock = TextureState::kBlock;
        const std::uint8_t* marks =
            source.blocks.data() + static_cast<std::size_t>(ty / kBlock) * source.blocks_x;
        const std::int64_t t0 = lo + ox, t1 = hi + ox;
        // bx walks block indexes along the source row from the first to the last column of the
        // span.
        for (std::int64_t bx = t0 / kBlock, last = (t1 - 1) / kBlock; bx <= last;) {
          if (!marks[bx]) {
            ++bx;
            continue;
          }
          std::int64_t end = bx;
          while (end <= last && marks[end])
            ++end;
          // x0 and x1 are source columns; the matching target columns are x0 − ox and x1 − ox.
          const std::int64_t x0 = std::max(t0, bx * kBlock), x1 = std::min(t1, end * kBlock);
#if defined(__GNUC__)
          // The next row's texels and pixels under this run, asked for a row ahead: they lie a
          // whole row apart, beyond what the hardware predicts.
          if (py + 1 < py1 && ty + 1 < std::int64_t{source.height}) {
            const std::uint8_t* next_s = src_row + std::size_t{source.width} * 4;
            const std::uint8_t* next_o = row + std::size_t{target.width} * 4;
            for (std::int64_t x = x0; x < x1; x += 16) {
              __builtin_prefetch(next_s + x * 4);
              __builtin_prefetch(next_o + (x - ox) * 4, 1);
            }
          }
#endif
          blend_span(src_row + x0 * 4, row + (x0 - ox) * 4, static_cast<std::size_t>(x1 - x0));
          bx = end;
        }
      } else {
        // Spans that reach past the source edge are handled one pixel at a time with clamped
        // reads. An alpha of 255 is copied, an all-zero texel is skipped, and anything else is
        // blended.
        for (std::int64_t px = lo; px < hi; ++px) {
          const auto tx = std::clamp<std::int64_t>(px + ox, 0, std::int64_t{source.width} - 1);
          const std::uint8_t* s = src_row + tx * 4;
          std::uint8_t* o = row + px * 4;
          const std::uint32_t sa = s[3];
          if (sa == 255) {
            std::memcpy(o, s, 4);
          } else if ((sa | s[0] | s[1] | s[2]) != 0) {
            blend_span(s, o, 1);
          }
        }
      }
      // The whole span is recorded as drawn, including runs that were skipped as transparent.
      drawn = drawn.united(
          {static_cast<std::uint32_t>(lo), py, static_cast<std::uint32_t>(hi), py + 1});
      continue;
    }
    for (std::uint32_t px = px0; px < px1; ++px) {
      const double x = (px + 0.5) / scale_x - e;
      // Applies the inverse linear part to get the source-local position of this pixel centre.
      const double sx = ia * x + ic * y, sy = ib * x + id * y;
      // The test is half-open, so pixels outside the parallelogram are skipped, including those on
      // its far edges.
      if (!(sx >= 0 && sx < sw && sy >= 0 && sy < sh)) continue;
      const double u = (first_x + sx) * texel_scale_x, v = (first_y + sy) * texel_scale_y;
      // Nearest sampling floors to one texel; otherwise the four nearest texels are filtered
      // bilinearly.
      Rgba32 colour = exact ? fetch(source, static_cast<std::int64_t>(std::floor(u)),
                                    static_cast<std::int64_t>(std::floor(v)))
                            : sample(source, u, v);
      double k = opacity;
      if (erase_on) {
        // The erase texture is stretched over the whole target, independently of the quad's
        // transform.
        const double eu = (px + 0.5) / target.width * q.erase->width;
        const double ev = (py + 0.5) / target.height * q.erase->height;
        // An erase alpha of 1 removes this draw's contribution at that pixel entirely, and 0.5
        // halves it.
        k *= 1.0 - sample(*q.erase, eu, ev).a;
      }
      const auto kf = static_cast<float>(k);
      // All four channels are scaled, which keeps the colour premultiplied for blending.
      colour = {colour.r * kf, colour.g * kf, colour.b * kf, colour.a * kf};
      blend(row + std::size_t{px} * 4, colour, q.blend);
      drawn = drawn.united({px, py, px + 1, py + 1});
    }
  }
  // After a draw the target is no longer known to be opaque.
  target.mark(drawn);
  target.opaque = false;
}

}  // namespace

// ---- Passes and encoders ----

RenderPass::RenderPass(CommandBuffer* commands, RenderPassDescriptor descriptor)
    : commands_(commands), descriptor_(std::move(descriptor)) {
  // The scissor starts as the whole target. A clear is recorded as a step, so it runs at submit in
  // order with the pass's draws.
  auto target = descriptor_.target.state_;
  scissor_ = {0, 0, target->width, target->height};
  if (descriptor_.load == LoadOp::Clear) {
    const Color c = descriptor_.clear_value;
    commands_->steps_.push_back([target, c] {
      const std::array<std::uint8_t, 4> px = {unorm8(c.r), unorm8(c.g), unorm8(c.b), unorm8(c.a)};
      auto& t = target->texels;
      // The size is rounded down to whole texels.
      const std::size_t n = t.size() / 4 * 4;
      // When all four bytes are equal, one memset fills the texture.
      if (px[0] == px[1] && px[0] == px[2] && px[0] == px[3]) {
        std::memset(t.data(), px[0], n);
      } else if (n != 0) {
        // One texel, then the filled part doubled until the texture is full.
        std::memcpy(t.data(), px.data(), 4);
        // The copied length doubles until the last step, which is capped by what remains. For
        // example, 20 bytes fill as 4, 8, 16 and then 20.
        for (std::size_t done = 4; done < n;) {
          const std::size_t step = std::min(done, n - done);
          std::memcpy(t.data() + done, t.data(), step);
          done += step;
        }
      }
      // An all-zero clear leaves no content; any other clear value makes the whole texture
      // content.
      const bool transparent = (px[0] | px[1] | px[2] | px[3]) == 0;
      target->content = transparent ? Box{} : Box{0, 0, target->width, target->height};
    });
  }
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  pipeline_ = pipeline;
}
void RenderPass::set_bind_group(std::uint32_t, const BindGroup& group) {
  group_ = group;
}

// The rectangle is stored unclamped; run_quad clamps it to the target size.
void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
  scissor_ = {x, y, width, height};
}

// Only one instance of six vertices, the two triangles of a quad, is drawn. Other counts, or a
// missing pipeline, bind group or source, record nothing.
void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count) {
  if (vertex_count != 6 || instance_count != 1 || !pipeline_ || !group_) return;
  QuadDraw q;
  q.target = descriptor_.target.state_;
  q.source = group_->source.state_;
  q.erase = group_->erase.state_;
  const auto& uniforms = group_->uniforms.state_->data;
  if (uniforms.size() < 80 || !q.source) return;
  // The uniforms are read now, at record time, so writing the uniform buffer between draw and
  // submit does not change this draw.
  q.u = DrawUniforms::from_bytes(std::span<const std::uint8_t, 80>(uniforms.data(), 80));
  q.blend = pipeline_->descriptor.blend;
  q.scissor = scissor_;
  commands_->steps_.push_back([q = std::move(q)] { run_quad(q); });
}

// Only sets a flag; the recorded steps already live in the command buffer.
void RenderPass::end() {
  ended_ = true;
}

RenderPass CommandEncoder::begin_render_pass(RenderPassDescriptor descriptor) {
  return RenderPass(&commands_, std::move(descriptor));
}

// All checks run at record time, and the copy itself always starts at texel (0, 0). The buffer
// must hold offset + bytes_per_row × (height − 1) + width × 4 bytes. For example, 512 bytes per
// row, 3 rows and width 100 need 1424 bytes after offset.
tl::expected<void, GpuError> CommandEncoder::copy_texture_to_buffer(
    const Texture& source, const Buffer& buffer, std::uint64_t offset, std::uint32_t bytes_per_row,
    std::uint32_t width, std::uint32_t height) {
  const auto fail = [&](std::string why) {
    return tl::make_unexpected(GpuError{fmt::format("copy from \"{}\" to \"{}\" refused: {}",
                                                    source.label(), buffer.label(), why)});
  };
  if ((source.usage() & kTextureCopySrc) == 0) return fail("the texture is not a copy source");
  if ((buffer.state_->usage & kBufferCopyDst) == 0)
    return fail("the buffer is not a copy destination");
  if (width > source.width() || height > source.height())
    return fail("the copy exceeds the texture");
  if (bytes_per_row % kCopyBytesPerRowAlignment != 0) {
    return fail(fmt::format("{} bytes per row is not a multiple of {}", bytes_per_row,
                            kCopyBytesPerRowAlignment));
  }
  if (std::uint64_t{bytes_per_row} < std::uint64_t{width} * 4) return fail("rows overlap");
  if (height > 0 &&
      offset + std::uint64_t{bytes_per_row} * (height - 1) + std::uint64_t{width} * 4 >
          buffer.size()) {
    return fail("the buffer is too small");
  }
  commands_.steps_.push_back(
      [src = source.state_, dst = buffer.state_, offset, bytes_per_row, width, height] {
        // A texture destroyed before submit makes the copy a no-op.
        if (src->texels.empty()) return;
        for (std::uint32_t y = 0; y < height; ++y) {
          std::memcpy(dst->data.data() + offset + std::uint64_t{y} * bytes_per_row,
                      src->texels.data() + std::size_t{y} * src->width * 4, std::size_t{width} * 4);
        }
      });
  return {};
}

// ---- Queue ----

tl::expected<void, GpuError> Queue::write_texture(const Texture& texture, std::uint32_t x,
                                                  std::uint32_t y,
                                                  std::span<const std::uint8_t> data,
                                                  std::uint32_t bytes_per_row,
                                                  std::uint32_t rows_per_image, std::uint32_t width,
                                                  std::uint32_t height) const {
  // The write happens at once, not at submit, and updates the marks and the opaque flag.
  TextureState& t = *texture.state_;
  const auto fail = [&](std::string_view why) {
    return tl::make_unexpected(GpuError{fmt::format("write to \"{}\" refused: {}", t.label, why)});
  };
  if ((t.usage & kTextureCopyDst) == 0) return fail("the texture is not a copy destination");
  if (std::uint64_t{x} + width > t.width || std::uint64_t{y} + height > t.height) {
    return fail("the write exceeds the texture");
  }
  if (std::uint64_t{bytes_per_row} < std::uint64_t{width} * 4 || rows_per_image < height) {
    return fail("rows overlap");
  }
  // Zero-sized writes succeed after the checks above, without touching the texture.
  if (width == 0 || height == 0) return {};
  // The last row needs only its own pixels. For example, 2 rows of width 10 with 64 bytes per row
  // need 64 + 40 = 104 bytes.
  if (std::uint64_t{bytes_per_row} * (height - 1) + std::uint64_t{width} * 4 > data.size()) {
    return fail("the data is too short");
  }
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(t.texels.data() + (std::size_t{y + row} * t.width + x) * 4,
                data.data() + std::size_t{row} * bytes_per_row, std::size_t{width} * 4);
  }
  t.mark({x, y, x + width, y + height});
  // A tile written whole is known to be opaque when every alpha is 255.
  t.opaque = x == 0 && y == 0 && width == t.width && height == t.height;
  for (std::uint32_t row = 0; row < height && t.opaque; ++row) {
    const std::uint8_t* p = t.texels.data() + std::size_t{row} * t.width * 4;
    for (std::uint32_t i = 0; i < width; ++i) {
      if (p[i * 4 + 3] != 255) {
        t.opaque = false;
        break;
      }
    }
  }
  return {};
}

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::uint8_t> data) const {
  auto& b = *buffer.state_;
  // Writes that fall outside the buffer are dropped silently. Comparing with size − offset only
  // after checking offset keeps the subtraction from wrapping.
  if (offset > b.data.size() || data.size() > b.data.size() - offset) return;
  std::memcpy(b.data.data() + offset, data.data(), data.size());
}

// Runs every recorded step on the calling thread in recording order, then hands out the next
// index. The first submission returns 1.
SubmissionIndex Queue::submit(CommandBuffer commands) const {
  for (auto& step : commands.steps_)
    step();
  std::lock_guard lock(device_->mutex);
  return ++device_->submitted;
}

// ---- Device ----

const Limits& Device::limits() const {
  return state_->limits;
}
const Features& Device::features() const {
  return state_->features;
}

// The texture gets texels and a block grid only within the device's size limit. Otherwise its
// texels stay empty, and writes to it still pass the size check against its stored width and
// height.
Texture Device::create_texture(const TextureDescriptor& descriptor) const {
  auto t = std::make_shared<TextureState>();
  t->label = descriptor.label;
  t->width = descriptor.width;
  t->height = descriptor.height;
  t->usage = descriptor.usage;
  // A texture beyond the limits is refused by a hardware device; here it is made empty, so that
  // it draws nothing and holds nothing.
  const auto limit = state_->limits.max_texture_dimension_2d;
  if (descriptor.width <= limit && descriptor.height <= limit) {
    t->texels.assign(std::size_t{descriptor.width} * descriptor.height * 4, 0);
    t->init_blocks();
  }
  return Texture(std::move(t));
}

// A buffer beyond max_buffer_size gets size 0 and no data. mapped_at_creation is honoured either
// way.
Buffer Device::create_buffer(const BufferDescriptor& descriptor) const {
  auto b = std::make_shared<BufferState>();
  b->label = descriptor.label;
  b->usage = descriptor.usage;
  b->device = state_;
  b->mapped = descriptor.mapped_at_creation;
  if (descriptor.size <= state_->limits.max_buffer_size) {
    b->size = descriptor.size;
    b->data.assign(static_cast<std::size_t>(descriptor.size), 0);
  }
  return Buffer(std::move(b));
}

Buffer Device::create_buffer_init(std::string label, std::span<const std::uint8_t> contents,
                                  std::uint32_t usage) const {
  // The contents are copied only when the buffer was created at full size, so an oversized request
  // yields an empty buffer.
  Buffer buffer = create_buffer({std::move(label), contents.size(), usage, false});
  if (buffer.state_->data.size() == contents.size()) {
    std::memcpy(buffer.state_->data.data(), contents.data(), contents.size());
  }
  return buffer;
}

// The layout argument is not used; the bind group just bundles its views, sampler and uniform
// buffer.
BindGroup Device::create_bind_group(std::string label, const BindGroupLayout&, TextureView source,
                                    TextureView erase, Sampler sampler, Buffer uniforms) const {
  return {std::move(label), std::move(source), std::move(erase), std::move(sampler),
          std::move(uniforms)};
}

// The timeout is ignored. Callbacks run after the lock is released, so a callback may call
// map_read again without deadlocking.
tl::expected<void, GpuError> Device::poll(std::optional<SubmissionIndex> wait_for,
                                          std::chrono::milliseconds) const {
  // Submissions run when they are made, so every index handed out is already done.
  std::vector<std::pair<std::shared_ptr<BufferState>, Buffer::MapCallback>> due;
  {
    std::lock_guard lock(state_->mutex);
    // Waiting for an index that submit never returned is an error; any earlier index is already
    // complete.
    if (wait_for && *wait_for > state_->submitted) {
      return tl::make_unexpected(GpuError{fmt::format("submission {} was never made", *wait_for)});
    }
    due.swap(state_->pending_maps);
  }
  for (auto& [buffer, callback] : due) {
    buffer->map_pending = false;
    buffer->mapped = true;
    callback({});
  }
  return {};
}

// ---- Adapters and instance ----

tl::expected<std::pair<Device, Queue>, GpuError> Adapter::request_device(
    const DeviceDescriptor& descriptor) const {
  // The device receives exactly the requested limits and features, not the adapter's, so
  // create_texture and create_buffer enforce what was requested.
  const Features offered = features();
  if ((descriptor.required_features.clear_texture && !offered.clear_texture) ||
      (descriptor.required_features.pipeline_cache && !offered.pipeline_cache)) {
    return tl::make_unexpected(GpuError{"a required feature is not offered by the adapter"});
  }
  const Limits offered_limits = limits();
  const Limits& want = descriptor.required_limits;
  if (want.max_texture_dimension_2d > offered_limits.max_texture_dimension_2d ||
      want.max_buffer_size > offered_limits.max_buffer_size ||
      want.max_vertex_buffers > offered_limits.max_vertex_buffers ||
      want.max_bind_groups > offered_limits.max_bind_groups ||
      want.max_inter_stage_shader_variables > offered_limits.max_inter_stage_shader_variables) {
    return tl::make_unexpected(GpuError{"a required limit exceeds the adapter's"});
  }
  auto state = std::make_shared<DeviceState>();
  state->limits = want;
  state->features = descriptor.required_features;
  return std::pair{Device(state), Queue(state)};
}

// By default the instance offers one low-power adapter.
Instance::Instance() : adapters_{{"Tovana CPU compositor", PowerPreference::LowPower}} {}

Instance Instance::with_adapters(std::vector<AdapterInfo> adapters) {
  Instance instance;
  instance.adapters_ = std::move(adapters);
  return instance;
}

std::vector<Adapter> Instance::enumerate_adapters() const {
  std::vector<Adapter> out;
  for (const auto& info : adapters_)
    out.push_back(Adapter(info));
  return out;
}

// Returns the first adapter whose power preference matches, or else the first adapter; null only
// when there are none.
std::optional<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
  if (adapters_.empty()) return std::nullopt;
  if (options.power != PowerPreference::None) {
    for (const auto& info : adapters_) {
      if (info.power == options.power) return Adapter(info);
    }
  }
  return Adapter(adapters_.front());
}

std::optional<std::string> process_environment(std::string_view name) {
  // The value is copied into a string so the result does not depend on the environment's own
  // storage.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {
// Only ASCII letters are folded to lower case; other bytes are kept as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}
}  // namespace

// When the adapter variable is set, the first adapter whose name contains its value, ignoring
// case, is chosen. If none matches, null is returned without falling back to the power preference.
std::optional<Adapter> select_adapter(const Instance& instance, const Environment& environment) {
  if (auto wanted = environment(kAdapterVariable)) {
    const std::string needle = lower(*wanted);
    for (const auto& adapter : instance.enumerate_adapters()) {
      if (lower(adapter.info().name).find(needle) != std::string::npos) return adapter;
    }
    return std::nullopt;
  }
  RequestAdapterOptions options;
  if (auto power = environment(kPowerPreferenceVariable)) {
    const std::string value = lower(*power);
    // Unrecognised values leave the preference at None, so request_adapter returns the first
    // adapter.
    if (value == "low-power") options.power = PowerPreference::LowPower;
    if (value == "high-performance") options.power = PowerPreference::HighPerformance;
  }
  return instance.request_adapter(options);
}

}  // namespace tovana::rasterizer::gpu
