#pragma once
// Where the vector renderer gets glyph shapes from. The portable core parses no fonts: the native
// side supplies outlines from its font library, the web canvas module from its own.

#include "rasterizer/scene.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace tovana::rasterizer::vector {

// A glyph's outline in font units, y up, with the size of the em in the same units.
struct GlyphOutline {
  Path path;
  double units_per_em = 1000;
};

// Implementations are called from any thread that renders, so they must be safe to share.
class GlyphOutlines {
 public:
  virtual ~GlyphOutlines() = default;
  // The outline of glyph in the font at the variation coordinates (2.14 fixed point, one per
  // axis, possibly fewer), or null when the font does not parse or has no such glyph.
  virtual std::shared_ptr<const GlyphOutline> outline(const FontHandle& font,
                                                      std::span<const std::int16_t> coords,
                                                      std::uint32_t glyph) = 0;
};

}  // namespace tovana::rasterizer::vector
