#pragma once
// New lettering for one text layer, as the interface sends it when the user changes the lettering
// of lines. Every value but auto_fit may be unset.

#include "scene/components/layers.hpp"
#include "scene/id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tovana::app {

namespace project {

// The lettering of a line as the interface sees it.
struct Typography {
  std::optional<std::string> preferred_font;
  std::optional<std::uint16_t> font_weight;
  std::optional<scene::FontStyle> font_style;
  std::optional<float> size;
  bool auto_fit = false;
  std::optional<scene::Rgba> color;
  std::optional<scene::Rgba> stroke_color;
  std::optional<float> stroke_width;
  std::optional<scene::TextAlignment> alignment;
  std::optional<scene::WritingMode> writing_mode;
  std::optional<float> line_height;
  std::optional<float> letter_spacing;

  friend bool operator==(const Typography&, const Typography&) = default;
};

}  // namespace project

class TypographyUpdate {
 public:
  // Not an aggregate: updates travel into the project's coroutines.
  TypographyUpdate(scene::EntityId layer, project::Typography typography)
      : layer(layer), typography(std::move(typography)) {}

  scene::EntityId layer;
  project::Typography typography;
};

}  // namespace tovana::app
