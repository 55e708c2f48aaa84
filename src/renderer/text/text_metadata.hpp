#pragma once
// What the canvas learns about a text layer: from its draft, the text with its language, angle,
// writing mode and alignment; from its node, the faces it was set in, the rectangles it occupies,
// the size it was set at and its fill colour.

#include "rasterizer/prepared.hpp"
#include "scene/components/layers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovana::renderer {

struct LocalTextMetadata {
  std::string text;
  std::optional<std::string> language;
  float angle = 0;  // degrees
  scene::WritingMode writing_mode = scene::WritingMode::Horizontal;
  std::uint8_t alignment = 0;
  // PostScript names of the resolved faces, the primary first.
  std::vector<std::string> face_names;
  // The laid-out block in node coordinates.
  rasterizer::Rect first_rect;
  // The area the text was set in (box text), or the block again (point text).
  rasterizer::Rect second_rect;
  float font_size = 0;
  rasterizer::Rgba color;
  friend bool operator==(const LocalTextMetadata&, const LocalTextMetadata&) = default;
};

}  // namespace tovana::renderer
