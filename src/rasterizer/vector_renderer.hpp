#pragma once
// The vector renderer: draws a scene into 8-bit RGBA pixels with coverage (area) antialiasing.
//
// Output is premultiplied: every colour channel already carries its pixel's alpha, which is what
// the compositor expects of every texture it draws. Fills take the non-zero or even-odd rule over
// the accumulated signed area of each pixel; groups are drawn on a surface of their own, then
// put over what lies beneath through their clip's coverage times their opacity. Curves are
// flattened to within a quarter of a pixel; emboldened glyphs as their Embolden says.
//
// It depends on nothing but the standard library and base, so the web canvas module draws with
// the same code. A renderer caches glyph outlines by font handle and is not safe to share between
// threads; make one per thread or guard it.

#include "rasterizer/glyph_outlines.hpp"
#include "rasterizer/scene.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

namespace tovana::rasterizer::vector {

struct PixelBox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

class Renderer {
 public:
  // Without outlines, glyph runs draw nothing.
  explicit Renderer(std::shared_ptr<GlyphOutlines> outlines = nullptr);
  ~Renderer();
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;

  // Fills pixels (width × height, width × 4 bytes per row) with the base colour, premultiplied,
  // and draws the scene over it. When the base colour is transparent and the caller knows that
  // every pixel outside the boxes of `dirty` is already transparent, only those boxes are
  // cleared. Returns the box outside of which every pixel is the base colour; `parts`, when
  // given, receives boxes that hold everything drawn.
  PixelBox render(const Scene& scene, std::span<std::uint8_t> pixels, std::uint32_t width,
                  std::uint32_t height, Color base, const std::vector<PixelBox>* dirty = nullptr,
                  std::vector<PixelBox>* parts = nullptr);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The outline of a glyph run's glyph as the renderer fills it, in the run's pixels (scaled to the
// font size and flipped to y down, before glyph_transform): for tests and previews.
Path scaled_glyph_outline(const GlyphOutline& outline, float font_size);

}  // namespace tovana::rasterizer::vector
