#pragma once
// The lettering style of one placement, field for field what the scene's typography component
// holds of it (without its origin and extensions), so the page-lettering step copies it across.

#include "scene/components/layers.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovana::page {

struct Typography {
  std::optional<std::string> preferred_font;
  // Page pixels.
  std::optional<float> size;
  std::optional<float> stroke_width;
  // In font sizes.
  std::optional<float> line_height;
  std::optional<float> letter_spacing;
  std::optional<std::uint16_t> font_weight;
  // The text is fitted to its box when it is set.
  bool auto_fit = false;
  std::optional<scene::Rgba> color;
  // None means no outline.
  std::optional<scene::Rgba> stroke_color;
  std::optional<scene::WritingMode> writing_mode;
  std::optional<scene::FontStyle> font_style;
  std::optional<scene::TextAlignment> alignment;

  // The style part of a scene typography value.
  static Typography from_scene(const scene::Typography& t);

  friend bool operator==(const Typography&, const Typography&) = default;
};

}  // namespace tovana::page
