/*
 * Shapes one line-break segment in two phases. shape_segment_unscaled splits the segment into
 * stretches of one bidi level, shapes each stretch in font units (or a substituted copy of it),
 * and notes every face's units per em. finish_segment then scales those runs to a size, applies
 * spacing, punctuation centring and emphasis-mark grouping, maps clusters back to whole-text byte
 * offsets, and measures width and trailing white space. shape_segment runs both phases in that
 * order. A size search calls the first phase once per segment and the second at each size it
 * tries.
 */
#include "renderer/text/shaped_segment.hpp"

#include "renderer/text/break_marks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

namespace tovana::renderer::layout {
namespace {

// A glyph's ink rectangle in layout units, y-up, with each min no larger than its max.
struct Box {
  float x_min, y_min, x_max, y_max;
};

// Glyph outline boxes at the font size, y-up; the scale of each face is found once.
class Metrics {
 public:
  explicit Metrics(float size) : size_(size) {}

  // Gives no box for a glyph without a face, for a face whose scale is not positive, when extents
  // are missing, or for an empty outline such as a space; callers then leave that glyph as shaped.
  std::optional<Box> box(const shape::ShapedGlyph& g) {
    if (g.face == nullptr) return std::nullopt;
    const float scale = scale_of(*g.face);
    if (!(scale > 0)) return std::nullopt;
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(g.face->hb_font(), g.glyph_id, &e)) return std::nullopt;
    if (e.width == 0 && e.height == 0) return std::nullopt;  // no outline
    // HarfBuzz extents put y_bearing at the top and usually have a negative height, so y0 is
    // normally the bottom edge; the min and max below order the edges whatever the signs are.
    const float x0 = static_cast<float>(e.x_bearing) * scale;
    const float x1 = static_cast<float>(e.x_bearing + e.width) * scale;
    const float y0 = static_cast<float>(e.y_bearing + e.height) * scale;
    const float y1 = static_cast<float>(e.y_bearing) * scale;
    return Box{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  }

 private:
  // A linear search over the faces seen so far. The scale maps the hb_font's scale units to the
  // size: size 20 with an x scale of 1000 gives 0.02. A non-positive x scale gives 0, which box
  // treats as no ink.
  float scale_of(const Font& face) {
    for (const auto& [f, s] : scales_) {
      if (f == &face) return s;
    }
    int x_scale = 0, y_scale = 0;
    hb_font_get_scale(face.hb_font(), &x_scale, &y_scale);
    const float s = x_scale > 0 ? size_ / static_cast<float>(x_scale) : 0.0f;
    scales_.emplace_back(&face, s);
    return s;
  }

  float size_;
  std::vector<std::pair<const Font*, float>> scales_;
};

// Decodes the code point that starts at a byte offset. It gives -1 past the end, and U8_NEXT's
// negative value for an ill-formed sequence; callers treat both as no character.
UChar32 char_at(std::string_view text, std::uint32_t offset) {
  if (offset >= text.size()) return -1;
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
          static_cast<std::int32_t>(text.size()), c);
  return c;
}

bool is_punctuation(UChar32 c) {
  switch (u_charType(c)) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool gives_mark(std::string_view text, std::uint32_t cluster) {
  const UChar32 c = char_at(text, cluster);
  return c >= 0 && cjk_emphasis_mark(static_cast<char32_t>(c)).has_value();
}

// Recomputes the run totals from its glyphs after per-glyph advances change, because
// finish_segment reads the totals for the segment's width.
void resum(LineRun& run) {
  run.x_advance = 0;
  run.y_advance = 0;
  for (const auto& g : run.glyphs) {
    run.x_advance += g.x_advance;
    run.y_advance += g.y_advance;
  }
}

// Gives an added amount the sign of the advance it extends, so spacing lengthens travel in either
// direction: a top-to-bottom y advance of -16 with 2 extra becomes -18.
float with_sign_of(float amount, float advance) {
  return advance < 0 ? -amount : amount;
}

// Clusters here are still offsets into the shaped text, which may be a substituted copy, so that
// text is passed rather than the layout text. Example: with letter spacing 2 and word spacing 3, a
// space with x advance 10 becomes 15.
void apply_spacing(LineRun& run, std::string_view shaped, const SegmentShaping& s) {
  if (s.letter_spacing == 0 && s.word_spacing == 0) return;
  for (auto& g : run.glyphs) {
    float extra = s.letter_spacing;
    const UChar32 c = char_at(shaped, g.cluster);
    if (c >= 0 && u_isUWhiteSpace(c)) extra += s.word_spacing;
    float& advance = s.vertical ? g.y_advance : g.x_advance;
    advance += with_sign_of(extra, advance);
  }
  resum(run);
}

// Centres each punctuation glyph's ink on x = 0 and in the middle of its own advance cell.
// Example: with a y advance of -16 and ink from y 2 to 10, y_offset = -8 - 6 = -14, which puts the
// ink centre 8 below the pen.
void centre_punctuation(LineRun& run, std::string_view shaped, Metrics& metrics) {
  for (auto& g : run.glyphs) {
    const UChar32 c = char_at(shaped, g.cluster);
    if (c < 0 || !is_punctuation(c)) continue;
    const auto box = metrics.box(g);
    if (!box) continue;
    g.x_offset = -(box->x_min + box->x_max) / 2;
    g.y_offset = g.y_advance / 2 - (box->y_min + box->y_max) / 2;
  }
}

// Groups two or three adjacent glyphs whose characters take emphasis marks. A single such glyph is
// left alone, and a longer run is cut into threes and the rest, so five give 3 then 2. A group
// changes only when every glyph in it has ink.
void set_emphasis_groups(LineRun& run, std::string_view shaped, const SegmentShaping& s,
                         Metrics& metrics) {
  auto& glyphs = run.glyphs;
  // The gap between inks within a group; it is 0.8 at size 20.
  const float gap = 0.04f * s.size;
  bool changed = false;
  std::size_t i = 0;
  while (i < glyphs.size()) {
    if (!gives_mark(shaped, glyphs[i].cluster)) {
      ++i;
      continue;
    }
    std::size_t count = 1;
    while (count < 3 && i + count < glyphs.size() && gives_mark(shaped, glyphs[i + count].cluster))
      ++count;
    if (count == 1) {
      ++i;
      continue;
    }
    std::vector<Box> boxes;
    for (std::size_t j = 0; j < count; ++j) {
      auto b = metrics.box(glyphs[i + j]);
      if (!b) break;
      boxes.push_back(*b);
    }
    if (boxes.size() == count) {
      changed = true;
      // Vertical groups sit side by side across the column, centred on x = 0, in one cell at least
      // the size tall, and only the last glyph advances, by one cell. At size 20 with ink widths 8
      // and 6, the total is 14.8, the pen starts at -7.4, and the second ink begins at 1.4.
      if (s.vertical) {
        float cell = s.size;
        float total = gap * static_cast<float>(count - 1);
        for (std::size_t j = 0; j < count; ++j) {
          cell = std::max(cell, std::abs(glyphs[i + j].y_advance));
          total += boxes[j].x_max - boxes[j].x_min;
        }
        float pen = -total / 2;
        for (std::size_t j = 0; j < count; ++j) {
          auto& g = glyphs[i + j];
          const Box& b = boxes[j];
          g.x_offset = pen - b.x_min;
          g.y_offset = -cell / 2 - (b.y_min + b.y_max) / 2;
          g.x_advance = 0;
          g.y_advance = j + 1 == count ? -cell : 0;
          pen += gap + (b.x_max - b.x_min);
        }
      } else {
        // Each advance becomes the ink width plus the gap, replacing any spacing apply_spacing
        // added. The last glyph takes the letter spacing instead of the gap, so the group meets
        // the following text as other glyphs do.
        for (std::size_t j = 0; j < count; ++j) {
          auto& g = glyphs[i + j];
          const float w = boxes[j].x_max - boxes[j].x_min;
          g.x_offset = -boxes[j].x_min;
          g.x_advance = j + 1 == count ? w + with_sign_of(s.letter_spacing, w) : w + gap;
        }
      }
    }
    // The whole group is passed over even when it was left unchanged, so none of its glyphs start
    // another group.
    i += count;
  }
  if (changed) resum(run);
}

// Font units to layout units, as the shaper scales them at a size: each face's factor is
// size / units per em.
class UnitScales {
 public:
  UnitScales(float size, std::span<const UnscaledSegment::FaceUnits> units) : size_(size) {
    for (const auto& u : units)
      scales_.emplace_back(u.face, size / static_cast<float>(u.units_per_em));
  }

  // Copies the font-unit glyphs and multiplies each position by its face's factor. At size 24 with
  // 2048 units per em, an advance of 1229 becomes about 14.4. The run totals are summed from the
  // scaled glyphs.
  LineRun scaled(const shape::ShapedRun& unscaled, std::uint8_t level) {
    LineRun run;
    run.level = level;
    run.glyphs = unscaled.glyphs;
    for (auto& g : run.glyphs) {
      const float scale = scale_of(g.face);
      g.x_advance *= scale;
      g.y_advance *= scale;
      g.x_offset *= scale;
      g.y_offset *= scale;
      run.x_advance += g.x_advance;
      run.y_advance += g.y_advance;
    }
    return run;
  }

 private:
  float scale_of(const Font* face) {
    for (const auto& [f, s] : scales_) {
      if (f == face) return s;
    }
    // Every face that shaped the segment is listed; a glyph without one has nothing to scale.
    return size_ / 1000.0f;
  }

  float size_;
  std::vector<std::pair<const Font*, float>> scales_;
};

// Notes the units per em of every face the runs were shaped with.
expected<void, Failure> note_units(const std::vector<shape::ShapedRun>& runs,
                                   std::vector<UnscaledSegment::FaceUnits>& units) {
  for (const auto& run : runs) {
    for (const auto& g : run.glyphs) {
      if (g.face == nullptr) continue;
      const bool known =
          std::any_of(units.begin(), units.end(), [&](const auto& u) { return u.face == g.face; });
      if (known) continue;
      // A face whose units per em cannot be read fails the whole segment, because its glyphs could
      // not be scaled.
      const unsigned upem = TRY(shape::units_per_em(g.face->hb_face()));
      units.push_back(UnscaledSegment::FaceUnits{g.face, upem});
    }
  }
  return {};
}

// Vertical text shapes top to bottom. Otherwise the level's parity picks the direction: levels 1
// and 3 shape right to left, 0 and 2 left to right.
shape::ShapeOptions options_for(const SegmentShaping& s, std::uint8_t level) {
  shape::ShapeOptions o;
  o.features = s.features;
  o.size = s.size;
  o.script = s.script;
  o.direction =
      s.vertical ? HB_DIRECTION_TTB : (level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  return o;
}

}  // namespace

expected<UnscaledSegment, Failure> shape_segment_unscaled(std::string_view text,
                                                          std::span<const std::uint8_t> levels,
                                                          const segment::LineSegment& segment,
                                                          const SegmentShaping& shaping) {
  UnscaledSegment out;
  out.segment = segment;
  // Clamped to the text, so a segment running past the end gives a shorter or empty range.
  const std::size_t end = std::min(segment.end, text.size());
  const std::size_t start = std::min(segment.start, end);
  // Bytes without a level count as level 0.
  const auto level_at = [&](std::size_t i) -> std::uint8_t {
    return i < levels.size() ? levels[i] : 0;
  };

  // Splits the segment into maximal stretches of one level, so each stretch is shaped in one
  // direction. Levels [0,0,1,1,0] give the stretches 0–2, 2–4 and 4–5.
  std::size_t a = start;
  while (a < end) {
    std::size_t b = a + 1;
    while (b < end && level_at(b) == level_at(a))
      ++b;
    UnscaledSegment::Stretch stretch;
    stretch.start = a;
    stretch.end = b;
    stretch.level = level_at(a);
    // When substitute_characters returns a copy, the copy is shaped instead, and its source table
    // later maps each of its bytes back to a byte of the stretch.
    stretch.copy =
        substitute_characters(text.substr(a, b - a), shaping.vertical, shaping.cjk_marks);
    const std::string_view shaped =
        stretch.copy ? std::string_view(stretch.copy->text) : text.substr(a, b - a);
    auto options = options_for(shaping, stretch.level);
    // Font units, so finish_segment can scale these runs to any size without shaping again.
    options.font_units = true;
    stretch.runs = TRY(shape::shape_script_runs(shaped, shaping.faces, options));
    TRY(note_units(stretch.runs, out.units));
    out.stretches.push_back(std::move(stretch));
    a = b;
  }

  // The hyphen takes the level of the last stretch that produced runs. Its direction comes from
  // that level's parity alone, never top to bottom.
  if (segment.hyphen) {
    std::uint8_t level = 0;
    for (const auto& stretch : out.stretches) {
      if (!stretch.runs.empty()) level = stretch.level;
    }
    out.suffix_level = level;
    auto options = options_for(shaping, level);
    options.direction = level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR;
    options.font_units = true;
    out.suffix = TRY(shape::shape_script_runs("-", shaping.faces, options));
    TRY(note_units(out.suffix, out.units));
  }
  // segment.next is the offset after the segment; a penalty is charged only inside balloons.
  out.penalty = shaping.balloon ? break_penalty(text, segment.next) : 0.0f;
  return out;
}

// Mirrors finish_segment's measurement at size 1, reading only x advances. Each advance is divided
// by its face's units per em (1/1000 for an unlisted face) and summed in double, and each run's
// total counts as an absolute value. The trailing part comes from glyphs whose cluster, mapped
// back through the copy and offset by the stretch start, lies at or past content_end; it is
// subtracted.
double content_width_per_size(std::string_view text, const UnscaledSegment& unscaled) {
  const segment::LineSegment& segment = unscaled.segment;
  const std::size_t end = std::min(segment.end, text.size());
  const std::size_t start = std::min(segment.start, end);
  const std::size_t content_end = start + trim_trailing_white_space(text.substr(start, end - start));
  const auto scale_of = [&unscaled](const Font* face) {
    for (const auto& u : unscaled.units) {
      if (u.face == face) return 1.0 / static_cast<double>(u.units_per_em);
    }
    return 1.0 / 1000.0;
  };
  double width = 0, trailing = 0;
  for (const auto& stretch : unscaled.stretches) {
    for (const auto& run : stretch.runs) {
      double advance = 0;
      for (const auto& g : run.glyphs) {
        const double scaled = static_cast<double>(g.x_advance) * scale_of(g.face);
        advance += scaled;
        std::size_t cluster = g.cluster;
        if (stretch.copy && cluster < stretch.copy->source.size())
          cluster = stretch.copy->source[cluster];
        if (cluster + stretch.start >= content_end) trailing += std::abs(scaled);
      }
      width += std::abs(advance);
    }
  }
  return width - trailing;
}

ShapedSegment finish_segment(std::string_view text, const UnscaledSegment& unscaled,
                             const SegmentShaping& shaping) {
  const segment::LineSegment& segment = unscaled.segment;
  ShapedSegment out;
  out.start = segment.start;
  out.end = std::min(segment.end, text.size());
  out.next = segment.next;
  out.mandatory = segment.mandatory;
  const std::size_t start = std::min(out.start, out.end);
  const std::string_view seg_text = text.substr(start, out.end - start);
  out.content_end = start + trim_trailing_white_space(seg_text);

  Metrics metrics(shaping.size);
  UnitScales scales(shaping.size, unscaled.units);
  for (const auto& stretch : unscaled.stretches) {
    const std::string_view shaped = stretch.copy
                                        ? std::string_view(stretch.copy->text)
                                        : text.substr(stretch.start, stretch.end - stretch.start);
    for (const auto& shaped_run : stretch.runs) {
      // The steps run in a fixed order. Spacing is added first, and emphasis grouping then
      // replaces those advances within a group. Spacing, centring and grouping all read clusters
      // relative to the shaped text, so clusters become whole-text offsets only in the loop below.
      LineRun run = scales.scaled(shaped_run, stretch.level);
      apply_spacing(run, shaped, shaping);
      if (shaping.vertical && shaping.center_punctuation) centre_punctuation(run, shaped, metrics);
      if (shaping.cjk_marks) set_emphasis_groups(run, shaped, shaping, metrics);
      for (auto& g : run.glyphs) {
        if (stretch.copy && g.cluster < stretch.copy->source.size())
          g.cluster = stretch.copy->source[g.cluster];
        g.cluster += static_cast<std::uint32_t>(stretch.start);
      }
      // The width runs along the line, so vertical text measures the magnitude of its y advance.
      out.width += std::abs(shaping.vertical ? run.y_advance : run.x_advance);
      out.runs.push_back(std::move(run));
    }
  }

  if (segment.hyphen) {
    ShapedBreakSuffix suffix;
    for (const auto& shaped_run : unscaled.suffix) {
      LineRun run = scales.scaled(shaped_run, unscaled.suffix_level);
      for (auto& g : run.glyphs)
        g.cluster += static_cast<std::uint32_t>(out.end);
      suffix.width += std::abs(run.x_advance);
      suffix.runs.push_back(std::move(run));
    }
    out.suffix = std::move(suffix);
  }

  // Measured after the clusters are remapped. For "ab " with content_end 2, the space glyph's
  // advance is the trailing part.
  for (const auto& run : out.runs) {
    for (const auto& g : run.glyphs) {
      if (g.cluster >= out.content_end)
        out.trailing += std::abs(shaping.vertical ? g.y_advance : g.x_advance);
    }
  }
  out.penalty = unscaled.penalty;
  return out;
}

expected<ShapedSegment, Failure> shape_segment(std::string_view text,
                                               std::span<const std::uint8_t> levels,
                                               const segment::LineSegment& segment,
                                               const SegmentShaping& shaping) {
  const auto unscaled = TRY(shape_segment_unscaled(text, levels, segment, shaping));
  return finish_segment(text, unscaled, shaping);
}

}  // namespace tovana::renderer::layout
