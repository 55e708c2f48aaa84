#pragma once
// A line's lettering with every value set, for tests of the page view and its readers.

#include "app/interface/typography_update.hpp"

namespace tovana::app::testing {

inline project::Typography full_typography() {
  project::Typography t;
  t.preferred_font = "Anime Ace";
  t.font_weight = 700;
  t.font_style = scene::FontStyle::Italic;
  t.size = 24;
  t.auto_fit = true;
  t.color = scene::Rgba{0, 0, 0, 255};
  t.stroke_color = scene::Rgba{255, 255, 255, 128};
  t.stroke_width = 2.5f;
  t.alignment = scene::TextAlignment::Center;
  t.writing_mode = scene::WritingMode::Vertical;
  t.line_height = 1.25f;
  t.letter_spacing = -0.5f;
  return t;
}

}  // namespace tovana::app::testing
