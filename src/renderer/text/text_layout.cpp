/*
 * Lays text out at one font size, or at the largest size the size search finds. prepare does the
 * size-independent work once: faces, script direction, bidi levels, line segments shaped in font
 * units, and, for plain horizontal balloons, the text's width per unit of size. run_prepared
 * finishes the segments at a size and picks the line height and each line's extents across. It
 * then breaks lines, orders runs for display, places and justifies lines, aligns them by their
 * ink, and sizes the block from that ink. One Prepared object, with its glyph-extent cache, serves
 * every probe of a search.
 */
#include "renderer/text/text_layout.hpp"

#include "renderer/fonts/script.hpp"
#include "renderer/text/segment.hpp"
#include "renderer/text/size_search.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

namespace tovana::renderer::layout {
namespace {

// kEpsilon is the tolerance of the final limit test; kUnbounded is the line length when there is
// no length limit.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr float kUnbounded = std::numeric_limits<float>::infinity();
// The shortest word the line breaker is told it may hyphenate.
constexpr std::size_t kMinHyphenatedWord = 5;

struct GlyphBox {
  float x_min, y_min, x_max, y_max;  // y upwards, at the font size
};

// Glyph extents in font units, read once per glyph however many sizes a search tries.
class ExtentsCache {
 public:
  // Missing extents are cached as well as found ones, so each glyph is read from its font at most
  // once.
  std::optional<hb_glyph_extents_t> get(const Font& face, std::uint32_t glyph) {
    const Key key{&face, glyph};
    if (const auto it = extents_.find(key); it != extents_.end()) return it->second;
    hb_glyph_extents_t e{};
    std::optional<hb_glyph_extents_t> found;
    if (hb_font_get_glyph_extents(face.hb_font(), glyph, &e)) found = e;
    extents_.emplace(key, found);
    return found;
  }

 private:
  using Key = std::pair<const Font*, std::uint32_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) * 31 + k.second;
    }
  };
  std::unordered_map<Key, std::optional<hb_glyph_extents_t>, KeyHash> extents_;
};

// Outline boxes of glyphs at one size, with each face's scale and ink allowance found once.
class GlyphInk {
 public:
  // Without a cache, extents are read from the font on each call, as ink_bounds does.
  explicit GlyphInk(float size, ExtentsCache* cache = nullptr) : size_(size), cache_(cache) {}

  std::optional<GlyphBox> box(const shape::ShapedGlyph& g) {
    if (g.face == nullptr) return std::nullopt;
    const Face& face = face_of(*g.face);
    if (!(face.scale > 0)) return std::nullopt;
    hb_glyph_extents_t e{};
    if (cache_ != nullptr) {
      const auto cached = cache_->get(*g.face, g.glyph_id);
      if (!cached) return std::nullopt;
      e = *cached;
    } else if (!hb_font_get_glyph_extents(g.face->hb_font(), g.glyph_id, &e)) {
      return std::nullopt;
    }
    if (e.width == 0 && e.height == 0) return std::nullopt;
    const float x0 = static_cast<float>(e.x_bearing) * face.scale;
    const float x1 = static_cast<float>(e.x_bearing + e.width) * face.scale;
    const float y0 = static_cast<float>(e.y_bearing + e.height) * face.scale;
    const float y1 = static_cast<float>(e.y_bearing) * face.scale;
    return GlyphBox{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  }

  // Widening of the ink for synthetic slant and bold.
  float allowance(const shape::ShapedGlyph& g) {
    return g.face == nullptr ? 0.0f : face_of(*g.face).allowance;
  }

 private:
  struct Face {
    const Font* font;
    float scale;
    float allowance;
  };

  // The scale is size / hb x scale. The allowance widens ink horizontally: at size 40 a face with
  // both skew and embolden adds 10 + 2 = 12 on each side.
  const Face& face_of(const Font& font) {
    for (const auto& f : faces_) {
      if (f.font == &font) return f;
    }
    int x_scale = 0, y_scale = 0;
    hb_font_get_scale(font.hb_font(), &x_scale, &y_scale);
    const float scale = x_scale > 0 ? size_ / static_cast<float>(x_scale) : 0.0f;
    float allowance = 0;
    if (font.synthesis().skew) allowance += 0.25f * size_;
    if (font.synthesis().embolden) allowance += 0.05f * size_;
    faces_.push_back(Face{&font, scale, allowance});
    return faces_.back();
  }

  float size_;
  ExtentsCache* cache_;
  std::vector<Face> faces_;
};

UChar32 char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return -1;
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
          static_cast<std::int32_t>(text.size()), c);
  return c;
}

// LF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool is_line_terminator(UChar32 c) {
  return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

// The embedding level of every byte of the text, each paragraph taking its level from its first
// strong character. Unreadable bytes count as U+FFFD; without the bidi algorithm all is 0.
std::vector<std::uint8_t> bidi_levels(std::string_view text) {
  std::vector<std::uint8_t> levels(text.size(), 0);
  if (text.empty()) return levels;
  std::u16string utf16;
  // Each byte records the UTF-16 index where its character starts, so all four bytes of a
  // supplementary character read the level of its lead surrogate.
  std::vector<std::int32_t> unit_of_byte(text.size(), 0);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence becomes one U+FFFD unit, keeping the byte-to-unit map consistent.
    if (c < 0) c = 0xFFFD;
    for (std::int32_t b = begin; b < i; ++b)
      unit_of_byte[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(utf16.size());
    if (c <= 0xFFFF) {
      utf16.push_back(static_cast<char16_t>(c));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_open());
  // Any ICU failure leaves every level at 0.
  if (!bidi) return levels;
  // UBIDI_DEFAULT_LTR takes each paragraph's level from its first strong character, or left to
  // right when there is none.
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(utf16.data()),
                static_cast<std::int32_t>(utf16.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
  if (U_FAILURE(status)) return levels;
  const UBiDiLevel* unit_levels = ubidi_getLevels(bidi.get(), &status);
  if (U_FAILURE(status) || unit_levels == nullptr) return levels;
  for (std::size_t b = 0; b < text.size(); ++b)
    levels[b] = unit_levels[unit_of_byte[b]];
  return levels;
}

// The runs of a line's segments, without the glyphs of its trailing white space.
std::vector<LineRun> line_runs(std::span<const ShapedSegment> segments, std::size_t end) {
  std::vector<LineRun> runs;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const bool last = k + 1 == segments.size();
    for (const auto& run : segments[k].runs) {
      // Only the line's last segment can hold its trailing white space. Earlier segments' runs are
      // copied whole; the last keeps only glyphs before end, and a run left empty is dropped.
      if (!last) {
        runs.push_back(run);
        continue;
      }
      LineRun kept;
      kept.level = run.level;
      for (const auto& g : run.glyphs) {
        if (g.cluster >= end) continue;
        kept.glyphs.push_back(g);
        kept.x_advance += g.x_advance;
        kept.y_advance += g.y_advance;
      }
      if (!kept.glyphs.empty()) runs.push_back(std::move(kept));
    }
  }
  return runs;
}

// Stretches every line but the last to its slot's width by giving each white-space glyph an equal
// share of the shortfall. A line ending at a line terminator keeps its advance, and so does one
// whose width is infinite (no length limit) or not positive. Example: target 200, advance 180 and
// 4 spaces give 5 each.
void justify(std::string_view text, std::vector<LayoutLine>& lines,
             const std::vector<LineSlot>& slots) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    LayoutLine& line = lines[i];
    const float target = slots[i].profile.width;
    if (!(std::isfinite(target) && target > 0)) continue;
    if (is_line_terminator(char_at(text, line.end))) continue;
    std::size_t spaces = 0;
    for (const auto& g : line.glyphs) {
      const UChar32 c = char_at(text, g.cluster);
      if (c >= 0 && u_isUWhiteSpace(c)) ++spaces;
    }
    if (spaces == 0 || !(line.advance < target)) continue;
    const float extra = (target - line.advance) / static_cast<float>(spaces);
    for (auto& g : line.glyphs) {
      const UChar32 c = char_at(text, g.cluster);
      // The extra takes the sign of the glyph's advance, so a right-to-left space grows as well.
      if (c >= 0 && u_isUWhiteSpace(c)) g.x_advance += g.x_advance < 0 ? -extra : extra;
    }
    line.advance = target;
  }
}

// The union of the glyph rectangles of the lines at their positions.
std::optional<InkRect> lines_ink(std::span<const LayoutLine> lines, GlyphInk& ink) {
  std::optional<InkRect> out;
  for (const auto& line : lines) {
    float pen_x = line.x;
    float pen_y = line.y;
    // The layout's y grows downward while shaped offsets and advances are y-up, so y offsets and
    // advances are subtracted, and a box's top is gy - y_max. The allowance widens x only.
    for (const auto& g : line.glyphs) {
      if (const auto box = ink.box(g)) {
        const float a = ink.allowance(g);
        const float gx = pen_x + g.x_offset;
        const float gy = pen_y - g.y_offset;
        const InkRect r{gx + box->x_min - a, gy - box->y_max, gx + box->x_max + a, gy - box->y_min};
        if (!out) {
          out = r;
        } else {
          auto& u = *out;
          u = InkRect{std::min(u[0], r[0]), std::min(u[1], r[1]), std::max(u[2], r[2]),
                      std::max(u[3], r[3])};
        }
      }
      pen_x += g.x_advance;
      pen_y -= g.y_advance;
    }
  }
  return out;
}

// Both features run from the text's start to its end.
std::vector<hb_feature_t> vertical_features() {
  return {{HB_TAG('v', 'e', 'r', 't'), 1, 0, HB_FEATURE_GLOBAL_END},
          {HB_TAG('v', 'r', 't', '2'), 1, 0, HB_FEATURE_GLOBAL_END}};
}

}  // namespace

// Moves ink [min, max] within a span that has a margin of 1 at each end. Start puts min at 1, end
// puts max at span - 1, and centre puts the ink's middle at span / 2. With span 102 and ink 5–60:
// start moves -4, end 41, centre 18.5. Justify aligns as start.
float alignment_move(TextAlignment alignment, float span, float min, float max) {
  switch (alignment) {
    case TextAlignment::kCenter:
      return span / 2 - (min + max) / 2;
    case TextAlignment::kEnd:
      return (span - 1) - max;
    case TextAlignment::kStart:
    case TextAlignment::kJustify:
      break;
  }
  return 1 - min;
}

expected<LayoutRun, Failure> TextLayout::run(std::string_view text) const {
  if (font_size) return run_with_size(text, *font_size);
  const SizeRange range = size_range(min_font_size, max_font_size);
  // Each probe of a search lays out from the same prepared text. A balloon search keeps only the
  // layouts that fit, so its probes may stop at an overflow.
  const auto at = [&text](const TextLayout& layout,
                          const std::shared_ptr<Prepared>& prepared) -> LayoutAtSize {
    // Only balloon searches probe. The returned function holds text and layout by reference, so
    // both must outlive the search, which the local plain_layout and hyphen_layout below do.
    const bool probe = layout.balloon.has_value();
    return [&text, &layout, prepared, probe](float size) {
      return layout.run_prepared(text, *prepared, size, probe);
    };
  };
  // Without a balloon, or with hyphenation set on or off, one prepared text serves the whole
  // search.
  if (!balloon || hyphenation != Hyphenation::kAuto) {
    auto prepared = TRY(prepare(text));
    if (!balloon) return search_box_size(range, max_width, max_height, at(*this, prepared));
    auto best = TRY(search_balloon_size(range, max_width, max_height, at(*this, prepared)));
    if (best) return *std::move(best);
    // When no balloon size fits, a full layout at the minimum size is returned, carrying its
    // overflow.
    return run_prepared(text, *prepared, range.min);
  }

  // Hyphens only when they buy at least a whole size step over the unhyphenated text.
  TextLayout plain_layout = *this;
  plain_layout.hyphenation = Hyphenation::kOff;
  TextLayout hyphen_layout = *this;
  hyphen_layout.hyphenation = Hyphenation::kOn;
  auto plain_text = TRY(plain_layout.prepare(text));
  auto plain = TRY(search_balloon_size(range, max_width, max_height, at(plain_layout, plain_text)));
  // Sizes are compared by whole numbers. With a minimum of 10, plain text fitting at 12.3 is taken
  // at once, but at 10.6 it is not (both floor to 10). Hyphens then win only at a size that floors
  // higher, such as 11.2.
  if (plain && std::floor(plain->font_size) > std::floor(range.min)) return *std::move(plain);
  auto hyphen_text = TRY(hyphen_layout.prepare(text));
  auto hyphenated =
      TRY(search_balloon_size(range, max_width, max_height, at(hyphen_layout, hyphen_text)));
  if (!plain && !hyphenated) return hyphen_layout.run_prepared(text, *hyphen_text, range.min);
  if (!hyphenated) return *std::move(plain);
  if (!plain) return *std::move(hyphenated);
  if (std::floor(hyphenated->font_size) > std::floor(plain->font_size)) {
    return *std::move(hyphenated);
  }
  return *std::move(plain);
}

struct TextLayout::Prepared {
  std::vector<const Font*> faces;  // the primary first
  script::DirectionAndScript direction;
  std::vector<UnscaledSegment> segments;
  // Extents are in font units, so one cache serves probes at every size.
  ExtentsCache extents;
  // The text's width at size 1 less its trailing white space, where advances scale with the
  // size alone (content_width_per_size); what lets a balloon probe see an overflow unshaped.
  std::optional<double> width_per_size;
};

expected<std::shared_ptr<TextLayout::Prepared>, Failure> TextLayout::prepare(
    std::string_view text) const {
  // A missing primary face, or one with no glyphs, fails before any shaping.
  if (font == nullptr || hb_face_get_glyph_count(font->hb_face()) == 0) {
    return tl::make_unexpected(
        Failure("the face has no glyphs").context("font reference could not be created"));
  }
  segment::LineBreaker breaker;
  // Hyphenation applies only to horizontal text, when it is not off and the language index is
  // below kNone.
  if (!vertical && hyphenation != Hyphenation::kOff && hyphenation_language < hyphenation::kNone) {
    const auto& lang = hyphenation::languages()[hyphenation_language];
    std::size_t right = lang.right_min;
    // Balloon lines are short, so a word may end on a piece of two letters there.
    if (balloon) right = std::min<std::size_t>(right, 2);
    breaker.set_hyphenation(lang.lang, kMinHyphenatedWord, lang.left_min, right);
  }

  auto prepared = std::make_shared<Prepared>();
  // The primary face comes first, then the fallbacks in their given order.
  prepared->faces.push_back(font);
  prepared->faces.insert(prepared->faces.end(), fallback_fonts.begin(), fallback_fonts.end());
  prepared->direction = script::shaping_direction_for_text(text, vertical);
  const auto levels = bidi_levels(text);
  SegmentShaping shaping;
  shaping.faces = prepared->faces;
  if (vertical) shaping.features = vertical_features();
  shaping.script = prepared->direction.script;
  shaping.vertical = vertical;
  shaping.cjk_marks = cjk_marks;
  shaping.balloon = balloon.has_value();
  for (const auto& seg : breaker.line_segments(text)) {
    auto unscaled = TRY(shape_segment_unscaled(text, levels, seg, shaping));
    prepared->segments.push_back(std::move(unscaled));
  }
  // These conditions match content_width_per_size's: horizontal, no emphasis marks, no letter or
  // word spacing. Centred punctuation applies only to vertical text, so it needs no test here.
  if (balloon && !vertical && !cjk_marks && letter_spacing == 0 && letter_spacing_em == 0 &&
      word_spacing == 0) {
    double width = 0;
    for (const auto& unscaled : prepared->segments)
      width += content_width_per_size(text, unscaled);
    prepared->width_per_size = width;
  }
  return prepared;
}

expected<LayoutRun, Failure> TextLayout::run_with_size(std::string_view text, float size) const {
  auto prepared = TRY(prepare(text));
  return run_prepared(text, *prepared, size);
}

expected<LayoutRun, Failure> TextLayout::run_prepared(std::string_view text, Prepared& prepared,
                                                      float size, bool probe) const {
  hb_font_extents_t extents{};
  hb_font_get_h_extents(font->hb_font(), &extents);
  int x_scale = 0, y_scale = 0;
  hb_font_get_scale(font->hb_font(), &x_scale, &y_scale);
  // Face metrics are read at the hb font's y scale and scaled to the size. With y scale 1000,
  // ascender 880, descender -120, no gap and size 20: unit 0.02, ascent 17.6, descent -2.4, so lh
  // = max(20, 20) = 20. A line_height of 1.5 would give 30.
  const float unit = y_scale > 0 ? size / static_cast<float>(y_scale) : 0.0f;
  const float ascent = static_cast<float>(extents.ascender) * unit;
  const float descent = static_cast<float>(extents.descender) * unit;
  const float leading = static_cast<float>(extents.line_gap) * unit;
  const float lh = line_height ? size * *line_height : std::max(ascent - descent + leading, size);

  // In vertical text the length along a line is limited by the height.
  const std::optional<float> length_limit = vertical ? max_height : max_width;
  const float line_length = length_limit ? *length_limit : kUnbounded;

  // A probe whose text is wider than every line the balloon could hold at this line height ends
  // before the text is set at the size. The lines' extents across are never negative when the
  // face's are not, whether they come from the face or from the ink.
  if (probe && balloon && prepared.width_per_size && !prepared.segments.empty() && ascent >= 0 &&
      descent <= 0 &&
      comic_lines_cannot_hold(*balloon, vertical, prepared.segments.size(),
                              *prepared.width_per_size * static_cast<double>(size), lh, inset)) {
    LayoutRun out;
    out.font_size = size;
    out.overflow = true;
    return out;
  }

  SegmentShaping shaping;
  shaping.faces = prepared.faces;
  shaping.size = size;
  if (vertical) shaping.features = vertical_features();
  shaping.script = prepared.direction.script;
  shaping.vertical = vertical;
  // Absolute spacing plus a share of the size: 1 + 20 × 0.05 = 2 at size 20.
  shaping.letter_spacing = letter_spacing + size * letter_spacing_em;
  shaping.word_spacing = word_spacing;
  shaping.center_punctuation = center_punctuation;
  shaping.cjk_marks = cjk_marks;
  shaping.balloon = balloon.has_value();

  std::vector<ShapedSegment> segments;
  segments.reserve(prepared.segments.size());
  for (const auto& unscaled : prepared.segments)
    segments.push_back(finish_segment(text, unscaled, shaping));

  // Extents across the line: the face's metrics, or in a balloon the ink the text really has,
  // so that the lines can use all of a balloon's narrow ends.
  float above = vertical ? lh / 2 : ascent;
  float below = vertical ? lh / 2 : -descent;
  // ink_above and ink_below start at 0, so they are never negative, and the face's values stay
  // when no glyph has ink. In vertical text the across direction is x: above is the ink's reach
  // left of the line, below its reach right, both widened by the allowance.
  if (balloon) {
    GlyphInk ink(size, &prepared.extents);
    bool inked = false;
    float ink_above = 0, ink_below = 0;
    for (const auto& seg : segments) {
      for (const auto& run : seg.runs) {
        for (const auto& g : run.glyphs) {
          const auto box = ink.box(g);
          if (!box) continue;
          inked = true;
          if (vertical) {
            const float a = ink.allowance(g);
            ink_above = std::max(ink_above, -(box->x_min + g.x_offset - a));
            ink_below = std::max(ink_below, box->x_max + g.x_offset + a);
          } else {
            ink_above = std::max(ink_above, box->y_max + g.y_offset);
            ink_below = std::max(ink_below, -(box->y_min + g.y_offset));
          }
        }
      }
    }
    if (inked) {
      above = ink_above;
      below = ink_below;
    }
  }

  LayoutRun out;
  out.font_size = size;
  std::vector<LineSlot> slots;
  std::size_t cursor = 0;
  bool overflow = false;
  if (balloon) {
    // A probe only asks whether breaks that fit exist. When none do, it returns an overflow with
    // no lines, and the search moves on.
    if (probe && !segments.empty()) {
      std::vector<BreakItem> items;
      items.reserve(segments.size());
      for (const auto& seg : segments)
        items.push_back(break_item(seg));
      const std::optional<LineBreakResult> result = comic_line_breaks_that_fit(
          items, *balloon, vertical, lh, above, below, inset, hyphenation);
      if (!result) {
        out.overflow = true;
        return out;
      }
      append_broken_lines(segments, *result, cursor, text.size(), false, out.lines, slots,
                          line_length);
    } else {
      // A full balloon layout breaks the whole text at once; append_broken_lines handles mandatory
      // breaks line by line.
      overflow = append_balanced_segment_lines(segments, cursor, text.size(), false, out.lines,
                                               slots, line_length, lh, above, below, inset);
    }
  } else {
    // Outside balloons, each paragraph runs up to and including a segment with a mandatory break.
    // Its lines are broken on their own, its last line is forced, and the cursor moves to that
    // segment's next.
    std::size_t first = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!segments[i].mandatory) continue;
      const std::span<const ShapedSegment> paragraph(segments.data() + first, i + 1 - first);
      overflow |=
          append_balanced_segment_lines(paragraph, cursor, segments[i].next, true, out.lines, slots,
                                        line_length, lh, above, below, inset);
      first = i + 1;
    }
    // Segments after the last mandatory break form a final, unforced paragraph that ends at the
    // text's end.
    if (first < segments.size()) {
      const std::span<const ShapedSegment> paragraph(segments.data() + first,
                                                     segments.size() - first);
      overflow |= append_balanced_segment_lines(paragraph, cursor, text.size(), false, out.lines,
                                                slots, line_length, lh, above, below, inset);
    }
  }

  const std::size_t n = out.lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    LayoutLine& line = out.lines[i];
    // slots stays index-aligned with lines, because append_broken_lines pushes one slot for each
    // line it pushes.
    const bool placed = balloon && slots[i].placed;
    const auto index = static_cast<float>(i);
    if (vertical) {
      line.y = ascent;
      // Vertical lines run right to left: with 3 lines and lh 20 their x values are 50, 30 and 10.
      // Horizontal baselines step down by lh from ascent. Lines placed in a balloon take the
      // profile's baseline instead.
      line.x = placed ? slots[i].profile.baseline : lh / 2 + static_cast<float>(n - 1 - i) * lh;
    } else {
      line.x = 0;
      line.y = placed ? slots[i].profile.baseline : ascent + index * lh;
    }
  }

  const TextAlignment align = alignment.value_or(TextAlignment::kStart);
  // Justification runs before ink alignment, so alignment measures the justified lines.
  if (!vertical && align == TextAlignment::kJustify) justify(text, out.lines, slots);

  // Along the lines: each line's ink placed in a common span by the alignment.
  GlyphInk ink(size, &prepared.extents);
  std::vector<std::optional<InkRect>> line_ink(n);
  float span = 0;
  for (std::size_t i = 0; i < n; ++i) {
    line_ink[i] = lines_ink(std::span<const LayoutLine>(&out.lines[i], 1), ink);
    if (!line_ink[i]) continue;
    const auto& r = *line_ink[i];
    span = std::max(span, vertical ? r[3] - r[1] : r[2] - r[0]);
  }
  // When no line has ink, lines keep their positions and the block takes the grown ink size on
  // both axes.
  const bool moved = span > 0;
  if (moved) {
    // Adds a margin of 1 at each end, as alignment_move expects.
    span += 2;
    for (std::size_t i = 0; i < n; ++i) {
      if (!line_ink[i]) continue;
      const auto& r = *line_ink[i];
      if (vertical) {
        out.lines[i].y += alignment_move(align, span, r[1], r[3]);
      } else {
        out.lines[i].x += alignment_move(align, span, r[0], r[2]);
      }
    }
  }

  // Across, and the block's size.
  const auto all = lines_ink(out.lines, ink);
  std::optional<InkRect> grown;
  if (all) {
    // The block's ink grows by 1 on each side, and lines shift so it starts at 0. When alignment
    // has already placed the lines along their length, only the across axis shifts.
    grown = InkRect{(*all)[0] - 1, (*all)[1] - 1, (*all)[2] + 1, (*all)[3] + 1};
    const auto& g = *grown;
    for (auto& line : out.lines) {
      if (!moved || vertical) line.x -= g[0];
      if (!moved || !vertical) line.y -= g[1];
    }
    const float grown_width = std::max(g[2] - g[0], 0.0f);
    const float grown_height = std::max(g[3] - g[1], 0.0f);
    if (!moved) {
      out.width = grown_width;
      out.height = grown_height;
    } else if (vertical) {
      out.width = grown_width;
      out.height = span;
    } else {
      out.width = span;
      out.height = grown_height;
    }
  }

  if (balloon) {
    // In a balloon, the along offset comes from the first line's profile. The across offset is the
    // grown box's minimum less half the balloon room the block leaves unused.
    const float along_offset = slots.empty() ? 0.0f : slots.front().profile.offset;
    if (vertical) {
      out.offset_y = along_offset;
      if (grown) out.offset_x = (*grown)[0] - (balloon->width - out.width) / 2;
    } else {
      out.offset_x = along_offset;
      if (grown) out.offset_y = (*grown)[1] - (balloon->height - out.height) / 2;
    }
  }

  // Overflow is what line breaking reported, or a block over a limit by more than epsilon.
  out.overflow = overflow || (max_width && out.width > *max_width + kEpsilon) ||
                 (max_height && out.height > *max_height + kEpsilon);
  return out;
}

bool TextLayout::append_balanced_segment_lines(
    std::span<const ShapedSegment> segments, std::size_t& cursor, std::size_t text_end,
    bool hard_break_at_end, std::vector<LayoutLine>& lines, std::vector<LineSlot>& slots,
    float line_length, float line_height, float above, float below, float inset) const {
  const LineProfile unplaced{line_length, 0, 0};
  if (segments.empty()) {
    if (hard_break_at_end) {
      push_layout_line(vertical, {}, cursor, cursor, nullptr, true, lines);
      slots.push_back(LineSlot{unplaced, false});
    }
    return false;
  }

  std::vector<BreakItem> items;
  items.reserve(segments.size());
  for (const auto& seg : segments)
    items.push_back(break_item(seg));
  // A balloon breaks lines to its shape; otherwise lines break to a fixed length, which is
  // infinite when there is no limit.
  const LineBreakResult result = balloon ? comic_line_breaks(items, *balloon, vertical, line_height,
                                                             above, below, inset, hyphenation)
                                         : paragraph_line_breaks(items, line_length, hyphenation);
  append_broken_lines(segments, result, cursor, text_end, hard_break_at_end, lines, slots,
                      line_length);
  return result.overflow;
}

void TextLayout::append_broken_lines(std::span<const ShapedSegment> segments,
                                     const LineBreakResult& result, std::size_t& cursor,
                                     std::size_t text_end, bool hard_break_at_end,
                                     std::vector<LayoutLine>& lines, std::vector<LineSlot>& slots,
                                     float line_length) const {
  const LineProfile unplaced{line_length, 0, 0};
  // Profiles are used only when there is exactly one per break; otherwise every slot is unplaced
  // with line_length.
  const bool placed = !result.profiles.empty() && result.profiles.size() == result.breaks.size();

  std::size_t s = 0;
  // Breaks are exclusive segment end indices, clamped to the span; a break not past the previous
  // one makes no line. Breaks [2, 5] over five segments give lines of segments 0–1 and 2–4.
  for (std::size_t k = 0; k < result.breaks.size(); ++k) {
    const std::size_t e = std::min(result.breaks[k], segments.size());
    if (e <= s) continue;
    const ShapedSegment& last = segments[e - 1];
    const bool last_line = e == segments.size();
    const std::size_t start = cursor;
    // A line ends at its last segment's content_end, leaving out trailing white space. The next
    // line starts past a mandatory break's terminator, at the text end after the last line, or
    // else at the next segment; only that last case adds a hyphen.
    const std::size_t end = last.content_end;
    const ShapedBreakSuffix* suffix = nullptr;
    if (last.mandatory) {
      cursor = last.next;
    } else if (last_line) {
      cursor = text_end;
    } else {
      cursor = segments[e].start;
      if (last.suffix) suffix = &*last.suffix;
    }
    // A forced line is pushed even without glyphs, so an empty line before a terminator still
    // takes up a line.
    const bool force = (last_line && hard_break_at_end) || last.mandatory;
    const std::size_t before = lines.size();
    push_layout_line(vertical, line_runs(segments.subspan(s, e - s), end), start, end, suffix,
                     force, lines);
    if (lines.size() > before) {
      const bool own = placed && k < result.profiles.size();
      slots.push_back(LineSlot{own ? result.profiles[k] : unplaced, own});
    }
    s = e;
  }
}

void TextLayout::push_layout_line(bool vertical, std::vector<LineRun> runs, std::size_t start,
                                  std::size_t end, const ShapedBreakSuffix* suffix, bool force,
                                  std::vector<LayoutLine>& lines) {
  // An empty, unforced line is dropped. The hyphen runs go at the logical end, so reordering
  // places them by the level they were shaped at.
  if (runs.empty() && !force) return;
  if (suffix) runs.insert(runs.end(), suffix->runs.begin(), suffix->runs.end());

  // Display order of the runs: from the highest level down to the lowest odd one, every
  // maximal sequence of runs at that level or above is reversed.
  if (!runs.empty()) {
    std::uint8_t highest = 0;
    std::uint8_t lowest = 255;
    for (const auto& r : runs) {
      highest = std::max(highest, r.level);
      lowest = std::min(lowest, r.level);
    }
    // Example: runs A–E at levels 0,1,1,2,0. Level 2 reverses D alone, and level 1 reverses B–D,
    // giving A D C B E. lowest | 1 rounds an even lowest level up to the next odd one, so runs at
    // that even level are never reversed.
    const int lowest_odd = lowest | 1;
    for (int level = highest; level >= lowest_odd; --level) {
      std::size_t i = 0;
      while (i < runs.size()) {
        if (runs[i].level < level) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < runs.size() && runs[j].level >= level)
          ++j;
        std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i),
                     runs.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
      }
    }
  }

  LayoutLine line;
  line.start = start;
  line.end = end;
  float x_sum = 0, y_sum = 0;
  for (auto& r : runs) {
    x_sum += r.x_advance;
    y_sum += r.y_advance;
    line.glyphs.insert(line.glyphs.end(), r.glyphs.begin(), r.glyphs.end());
  }
  // Vertical advances are negative top to bottom, so their magnitude is kept; a horizontal line
  // keeps the signed sum.
  line.advance = vertical ? std::abs(y_sum) : x_sum;
  lines.push_back(std::move(line));
}

std::optional<InkRect> TextLayout::ink_bounds(std::span<const LayoutLine> lines, float font_size) {
  // No extent cache here, so each glyph's extents are read from its font.
  GlyphInk ink(font_size);
  return lines_ink(lines, ink);
}

}  // namespace tovana::renderer::layout
