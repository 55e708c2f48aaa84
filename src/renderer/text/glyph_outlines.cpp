/*
 * Supplies glyph outlines to the rasterizer by opening font bytes with HarfBuzz and drawing each
 * glyph's shape through pen callbacks into a Path, in font units. outline locks the mutex, finds
 * or opens the face for the handle's id, rejects glyph ids beyond the face, applies the variation
 * coordinates and draws. Opened faces are cached by handle id up to kMaxOpenFaces; when full, the
 * face opened earliest is dropped, however recently it was used.
 */
#include "renderer/text/glyph_outlines.hpp"

#include <hb.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace tovana::renderer {

namespace {

using rasterizer::vector::FontHandle;
using rasterizer::vector::GlyphOutline;
using rasterizer::vector::Path;

constexpr std::size_t kMaxOpenFaces = 64;

// One opened font: the face and font are owned through shared pointers whose deleters are
// HarfBuzz's destroy functions.
struct OpenFace {
  // Keeps the bytes that the blob points into alive.
  rasterizer::SharedBytes bytes;
  std::shared_ptr<hb_face_t> face;
  std::shared_ptr<hb_font_t> font;
  unsigned glyph_count = 0;
  unsigned units_per_em = 0;
};

// The pen callbacks: data is the Path that outline passes to hb_font_get_glyph_shape, and each
// forwards one drawing command to it.
void move_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Path*>(data)->move_to(x, y);
}
void line_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Path*>(data)->line_to(x, y);
}
void quadratic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x,
                  float y, void*) {
  static_cast<Path*>(data)->quad_to(cx, cy, x, y);
}
void cubic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x,
              float c2y, float x, float y, void*) {
  static_cast<Path*>(data)->cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void close_path(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
  static_cast<Path*>(data)->close();
}

// Built once as a function-local static and made immutable before use, so every thread shares one
// set of callbacks; it is never destroyed.
hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, move_to, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, line_to, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, quadratic_to, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, cubic_to, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, close_path, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

class HarfBuzzGlyphOutlines : public rasterizer::vector::GlyphOutlines {
 public:
  std::shared_ptr<const GlyphOutline> outline(const FontHandle& handle,
                                              std::span<const std::int16_t> coords,
                                              std::uint32_t glyph) override {
    // The lock spans lookup, eviction and drawing, because the variation coordinates are set on
    // the shared font and must stay in place until this glyph is drawn.
    std::lock_guard lock(mutex_);
    const OpenFace& open = face(handle);
    if (glyph >= open.glyph_count || open.units_per_em == 0) return nullptr;
    // The handle's int16 coordinates are widened to the int array that HarfBuzz takes.
    std::vector<int> normalized(coords.begin(), coords.end());
    hb_font_set_var_coords_normalized(open.font.get(), normalized.data(),
                                      static_cast<unsigned>(normalized.size()));
    auto out = std::make_shared<GlyphOutline>();
    out->units_per_em = open.units_per_em;
    // The outline carries units_per_em so the caller can scale the font-unit path to a size.
    hb_font_get_glyph_shape(open.font.get(), glyph, draw_funcs(), &out->path);
    return out;
  }

 private:
  // The returned reference points into faces_ and stays valid only while the lock is held; a later
  // call may evict it.
  const OpenFace& face(const FontHandle& handle) {
    if (auto it = faces_.find(handle.id); it != faces_.end()) return it->second;
    if (faces_.size() >= kMaxOpenFaces) {
      faces_.erase(order_.front());
      order_.pop_front();
    }
    OpenFace open;
    // HarfBuzz counts bytes in 32 bits; a larger file is no font it could read.
    if (handle.bytes.size() <= 0xffffffffu) open.bytes = handle.bytes;
    // The blob borrows the bytes without a destroy callback; they stay alive because the OpenFace
    // keeps them.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(open.bytes.data()),
                                     static_cast<unsigned>(open.bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    open.face.reset(hb_face_create(blob, handle.index), hb_face_destroy);
    // The face holds its own reference to the blob, so releasing this one does not free it.
    hb_blob_destroy(blob);
    open.font.reset(hb_font_create(open.face.get()), hb_font_destroy);
    open.glyph_count = hb_face_get_glyph_count(open.face.get());
    open.units_per_em = hb_face_get_upem(open.face.get());
    // Outlines in font units.
    hb_font_set_scale(open.font.get(), static_cast<int>(open.units_per_em),
                      static_cast<int>(open.units_per_em));
    // order_ records opening order only; cache hits do not move an id, so eviction goes by age of
    // opening.
    order_.push_back(handle.id);
    return faces_.emplace(handle.id, std::move(open)).first->second;
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, OpenFace> faces_;
  std::deque<std::uint64_t> order_;
};

}  // namespace

// Each call makes a new outline source with its own face cache.
std::shared_ptr<rasterizer::vector::GlyphOutlines> harfbuzz_glyph_outlines() {
  return std::make_shared<HarfBuzzGlyphOutlines>();
}

}  // namespace tovana::renderer
