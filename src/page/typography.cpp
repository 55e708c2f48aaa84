/*
 * Builds the page lettering style from a scene typography value by copying each style field across
 * unchanged; the scene value's remaining fields are left unread.
 */
#include "page/typography.hpp"

namespace tovana::page {

Typography Typography::from_scene(const scene::Typography& t) {
  Typography out;
  out.preferred_font = t.preferred_font;
  out.size = t.size;
  out.stroke_width = t.stroke_width;
  out.line_height = t.line_height;
  out.letter_spacing = t.letter_spacing;
  out.font_weight = t.font_weight;
  out.auto_fit = t.auto_fit;
  out.color = t.color;
  out.stroke_color = t.stroke_color;
  out.writing_mode = t.writing_mode;
  out.font_style = t.font_style;
  out.alignment = t.alignment;
  return out;
}

}  // namespace tovana::page
