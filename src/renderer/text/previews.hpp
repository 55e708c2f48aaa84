#pragma once
// The font preview: a family's sample set at size 24, then set again at the size that makes its
// layout 96 pixels high, and drawn as filled glyph outlines into a vector scene.
// Fonts::preview (fonts.hpp) is the entry point; these are its parts.
#include <cstdint>
#include <string>
#include <string_view>
#include "base/try.hpp"
#include "rasterizer/scene.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/text/text_layout.hpp"

namespace tovana::renderer {

inline constexpr float kPreviewHeight = 96;
inline constexpr float kPreviewProbeSize = 24;

// The text split at white space and joined with single spaces; the family when nothing is left.
std::string preview_sample(std::string_view text, std::string_view family);
// The size that scales a layout `height` high at the probe size to the preview's height; a height
// below 1 counts as 1.
float preview_size(float height);
// The layout's width rounded up to whole pixels, at least 1.
std::uint32_t preview_width(float width);

// Layout settings of the preview: no balloon, no limits, hyphenation on for English.
layout::TextLayout preview_layout(const Font* font, std::vector<const Font*> fallbacks, float size);

// An outline pen that appends path elements, each point widened to 64 bits, untransformed.
class PreviewOutline {
 public:
  void move_to(float x, float y) { path_.move_to(x, y); }
  void line_to(float x, float y) { path_.line_to(x, y); }
  void quad_to(float x1, float y1, float x, float y) { path_.quad_to(x1, y1, x, y); }
  void curve_to(float x1, float y1, float x2, float y2, float x, float y) {
    path_.cubic_to(x1, y1, x2, y2, x, y);
  }
  void close() { path_.close(); }
  const rasterizer::vector::Path& path() const { return path_; }

 private:
  rasterizer::vector::Path path_;
};

// Fills every glyph of the layout in opaque black: the outline at the layout's size, flipped to
// y down at the glyph's pen position. Glyphs without an outline only advance the pen.
expected<void, Failure> draw_font_preview(rasterizer::vector::Scene& scene,
                                          const layout::LayoutRun& layout);

}  // namespace tovana::renderer
