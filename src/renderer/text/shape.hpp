#pragma once
// Turns a string into positioned glyphs: script runs, a face per run (or per grapheme cluster when
// the primary face lacks characters), OpenType shaping, and the scaling of font units to layout
// units. Glyph positions are y-up as the shaper gives them: top-to-bottom text has negative
// y advances.

#include "base/try.hpp"
#include "renderer/fonts/failure.hpp"
#include "renderer/fonts/font.hpp"

#include <hb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::renderer::shape {

struct ShapeOptions {
  std::vector<hb_feature_t> features;  // ranges are byte offsets
  float size = 16.0f;                  // layout units per em
  hb_direction_t direction = HB_DIRECTION_LTR;
  std::optional<hb_script_t> script;  // replaced for every script run by shape_script_runs
  // Positions in each face's own units, for callers that shape once and scale to many sizes
  // (by size / units_per_em, which gives exactly what shaping at that size gives).
  bool font_units = false;
};

struct ShapedGlyph {
  const Font* face = nullptr;  // lives no longer than the faces it was shaped with
  std::uint32_t glyph_id = 0;
  std::uint32_t cluster = 0;  // byte offset in the whole text given to shape_script_runs
  float x_advance = 0, y_advance = 0;
  float x_offset = 0, y_offset = 0;
};

struct ShapedRun {
  std::vector<ShapedGlyph> glyphs;  // visual order (reversed for right-to-left)
  float x_advance = 0, y_advance = 0;
};

// Shapes the text with the faces, the primary first; the runs come in logical order.
expected<std::vector<ShapedRun>, Failure> shape_script_runs(std::string_view text,
                                                            std::span<const Font* const> faces,
                                                            const ShapeOptions& options);

// The face's units per em from its head table.
expected<unsigned, Failure> units_per_em(hb_face_t* face);

// Shapes one piece with one face and appends one run; `offset` is the piece's place in the text.
expected<void, Failure> push_font_run(std::string_view piece, const Font& face,
                                      const ShapeOptions& options, std::uint32_t offset,
                                      std::vector<ShapedRun>& out);

}  // namespace tovana::renderer::shape
