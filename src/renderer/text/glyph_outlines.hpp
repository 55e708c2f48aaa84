#pragma once
// Glyph outlines for the rasterizer's vector renderer, read with HarfBuzz from the font bytes of
// each font handle. The rasterizer's core parses no fonts; the native side hands it this source.

#include "rasterizer/glyph_outlines.hpp"

#include <memory>

namespace tovana::renderer {

// Safe to share between threads: one mutex guards the faces it has opened, which it keeps by font
// handle id (a bounded number, the oldest dropped first).
std::shared_ptr<rasterizer::vector::GlyphOutlines> harfbuzz_glyph_outlines();

}  // namespace tovana::renderer
