/*
 * Turns one text layer's descriptor into the parts of its node. render_descriptor resolves the
 * faces, computes the area, runs TextLayout and places the resulting block. It then fills one
 * command list and one resource list through draw_layout: once for the outline pass when there is
 * one, then once for the fill. subset_large_faces must come after every pass, since it renumbers
 * the glyphs of all runs of a large face together. Diagnostics are gathered from the finished
 * block, and resolve_writing_mode and resolve_alignment compute the descriptor's vertical and
 * alignment fields beforehand.
 */
#include "renderer/text/text_renderer.hpp"

#include "base/panic.hpp"
#include "renderer/fonts/script.hpp"
#include "renderer/text/segment.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

namespace tovana::renderer {
namespace {

using rasterizer::PreparedGlyph;
using rasterizer::PreparedGlyphRun;
using rasterizer::PreparedResource;
using rasterizer::PreparedSceneCommand;
using rasterizer::Rect;
using rasterizer::ResourceId;

// Tolerance for the final size-below-minimum check, so float rounding of a size equal to min_size
// is not reported.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
// The slant of a synthetic oblique, in degrees.
constexpr double kSyntheticSlant = 14.0;

// Only faces at or above kSubsetThreshold bytes without normalized variation coordinates are
// subset; a face with coordinates is always shipped whole.
bool is_large(const Font& face) {
  return face.data().size() >= text_renderer::kSubsetThreshold && face.normalized_coords().empty();
}

// Stands for a large face's subset until the subset exists: equal for the same face of the same
// file, different for any other.
ResourceId provisional_id(const Font& face) {
  // Twelve bytes: the file identity's address in little-endian order, then the face index, so two
  // faces of one file get different ids.
  std::array<std::uint8_t, 12> key{};
  const auto identity = reinterpret_cast<std::uintptr_t>(face.font_data()->identity());
  for (int i = 0; i < 8; ++i)
    key[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(identity) >> (8 * i));
  for (int i = 0; i < 4; ++i)
    key[8 + i] = static_cast<std::uint8_t>(face.face_index() >> (8 * i));
  return ResourceId::for_font(key);
}

// The resource of the face's whole font file, made once per file and shared by every node.
std::shared_ptr<const PreparedResource> whole_file(const Font& face) {
  // Builds a resource over the font data's bytes, paired with the font data handle they belong to.
  const auto make = [&face]() -> std::shared_ptr<const void> {
    return std::make_shared<const PreparedResource>(PreparedResource::font_shared(
        rasterizer::SharedBytes(face.font_data(), face.font_data()->bytes())));
  };
  // Without a file object every call builds a fresh resource; with one, the factory is handed to
  // the file's resource().
  if (!face.file()) return std::static_pointer_cast<const PreparedResource>(make());
  return std::static_pointer_cast<const PreparedResource>(face.file()->resource(make));
}

// Linear search by id, so the outline and fill passes of the same face add its resource only once.
void add_resource(std::vector<PreparedResource>& resources, const PreparedResource& resource) {
  for (const auto& r : resources) {
    if (r.id() == resource.id()) return;
  }
  resources.push_back(resource);
}

// Reads the code point at a byte offset such as a glyph's cluster; -1 past the end, and U8_NEXT
// gives a negative value for an ill-formed sequence.
UChar32 char_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return -1;
  auto i = static_cast<std::int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
          static_cast<std::int32_t>(text.size()), c);
  return c;
}

bool has_cjk_script(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Ill-formed bytes are skipped, not treated as CJK.
    if (c < 0) continue;
    switch (script::script_of(static_cast<char32_t>(c))) {
      case USCRIPT_HAN:
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA:
      case USCRIPT_BOPOMOFO:
        return true;
      default:
        break;
    }
  }
  return false;
}

bool is_chinese_or_japanese_tag(std::string_view tag) {
  // The primary subtag is everything before the first '-' or '_', or the whole tag; e.g. "ZH_Hant"
  // gives "zh" and matches, "jav" does not.
  std::string primary(tag.substr(0, tag.find_first_of("-_")));
  for (auto& ch : primary) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return primary == "ja" || primary == "zh";
}

// Used so that a family made only of whitespace does not count as a missing family.
std::string_view trimmed(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, c, error);
  // A code point U8_APPEND rejects is dropped without a trace.
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// The characters drawn with another face than the primary, in order of appearance, and the face
// of the first of them.
std::optional<RenderDiagnostic::FallbackCharacters> fallback_characters(
    std::string_view text, const layout::LayoutRun& block, const Font& primary) {
  // Created on the first fallback glyph, so its face name is that glyph's face. Faces are compared
  // by PostScript name, control characters below 0x20 and whitespace are skipped, and `seen` keeps
  // each character once.
  std::optional<RenderDiagnostic::FallbackCharacters> out;
  std::set<UChar32> seen;
  for (const auto& line : block.lines) {
    for (const auto& g : line.glyphs) {
      if (g.face == nullptr || g.face->postscript_name() == primary.postscript_name()) continue;
      const UChar32 c = char_at(text, g.cluster);
      if (c < 0x20 || u_isUWhiteSpace(c) || !seen.insert(c).second) continue;
      if (!out) out = RenderDiagnostic::FallbackCharacters{{}, g.face->postscript_name()};
      append_utf8(out->characters, c);
    }
  }
  return out;
}

}  // namespace

expected<TextNodeParts, Error> TextRenderer::render_descriptor(const TextNodeDescriptor& d,
                                                               Fonts& fonts,
                                                               const FaceSubsetter& subsetter) {
  // The area the text is set in: the box, or inside the margins when it follows an outline.
  Rect area{0, 0, d.box_width, d.box_height};
  // With own_geometry the area stays the whole box and the outline is clamped instead of shifted.
  if (d.outline && !d.own_geometry) {
    area = Rect{d.margin_left, d.margin_top,
                std::max(d.box_width - d.margin_left - d.margin_right, 0.0f),
                std::max(d.box_height - d.margin_top - d.margin_bottom, 0.0f)};
  }
  // Negated comparisons so a NaN width or height is rejected too.
  if (!(area.width > 0) || !(area.height > 0)) {
    return tl::make_unexpected(
        Error::invalid_input(fmt::format("no layout area for entity {}", d.entity.to_string())));
  }

  std::optional<std::string> missing_family;
  // Recorded before resolve, which still goes on to other faces; the diagnostic names the family
  // actually used.
  if (d.font_family && !trimmed(*d.font_family).empty() && !fonts.has_family(*d.font_family)) {
    missing_family = *d.font_family;
  }

  std::optional<std::string_view> family;
  if (d.font_family) family = *d.font_family;
  std::optional<std::string_view> language;
  if (d.language) language = *d.language;
  auto resolved = fonts.resolve(family, d.weight, d.style, d.fallback_fonts, d.text, language);
  if (!resolved) return tl::make_unexpected(Error(Error::Font{d.entity, resolved.error()}));
  const std::vector<Font> faces = std::move(*resolved);
  if (faces.empty()) {
    return tl::make_unexpected(
        Error(Error::Font{d.entity, Failure("no face was resolved for the text")}));
  }
  const Font& primary = faces.front();

  const bool cjk =
      has_cjk_script(d.text) || (d.language && is_chinese_or_japanese_tag(*d.language));
  // Without a size the start is the larger side of the area, at least 1: an area of 200 by 80
  // starts at 200. minimum is capped at the start so min never exceeds max.
  const float start_size = d.size ? *d.size : std::max({area.width, area.height, 1.0f});
  const float minimum = std::min(d.min_size, start_size);

  layout::TextLayout settings;
  if (d.outline) {
    // The inset is the largest margin, never negative.
    const float inset =
        std::max({d.margin_top, d.margin_right, d.margin_bottom, d.margin_left, 0.0f});
    layout::ComicBalloon balloon;
    balloon.width = area.width;
    balloon.height = area.height;
    balloon.outline.reserve(d.outline->size());
    for (const auto& p : *d.outline) {
      // Own-geometry points are clamped to the area grown by the inset: with width 100 and inset
      // 10, x stays in [-10, 110]. Other points move into area coordinates.
      if (d.own_geometry) {
        balloon.outline.push_back(bubble::Point{std::clamp(p.x, -inset, area.width + inset),
                                                std::clamp(p.y, -inset, area.height + inset)});
      } else {
        balloon.outline.push_back(bubble::Point{p.x - area.x, p.y - area.y});
      }
    }
    settings.balloon = std::move(balloon);
    settings.inset = inset;
  }
  // No language means English hyphenation data; a tag with no known language maps to
  // hyphenation::kNone below.
  const auto lang = d.language
                        ? segment::hyphenation_lang_from_tag(*d.language)
                        : std::optional<segment::HyphenationLang>(hyphenation::Lang::English);
  // Auto-fit applies only to box text; point text always uses one size and gets no width or height
  // limit.
  if (!d.point_text && d.auto_fit) {
    settings.min_font_size = minimum;
    settings.max_font_size = start_size;
  } else {
    settings.font_size = start_size;
  }
  if (!d.point_text) {
    settings.max_width = area.width;
    settings.max_height = area.height;
  }
  settings.line_height = d.line_height;
  settings.font = &primary;
  for (std::size_t i = 1; i < faces.size(); ++i)
    settings.fallback_fonts.push_back(&faces[i]);
  settings.letter_spacing = 0;
  settings.letter_spacing_em = d.letter_spacing;
  settings.word_spacing = d.word_spacing;
  settings.vertical = d.vertical;
  settings.center_punctuation = true;
  settings.cjk_marks = cjk;
  settings.hyphenation = layout::Hyphenation::kOff;
  // Values above 3 keep the layout's default alignment.
  if (d.alignment <= 3) settings.alignment = static_cast<layout::TextAlignment>(d.alignment);
  settings.hyphenation_language = lang ? static_cast<std::uint8_t>(*lang) : hyphenation::kNone;

  auto laid_out = settings.run(d.text);
  if (!laid_out) return tl::make_unexpected(Error(Error::Layout{d.entity, laid_out.error()}));
  const layout::LayoutRun block = std::move(*laid_out);

  // Box text is centred in its area; vertical text with start or end alignment sits at the top
  // or the bottom of it.
  float x = area.x;
  float y = area.y;
  // Point text stays at the area's origin. Box text is centred across: an area at x 10 and 100
  // wide with a 60-wide block gives x 30.
  if (!d.point_text) {
    x = area.x + (area.width - block.width) / 2;
    if (d.vertical && d.alignment == 0) {
      y = area.y;
    } else if (d.vertical && d.alignment == 2) {
      y = area.y + (area.height - block.height);
    } else {
      y = area.y + (area.height - block.height) / 2;
    }
  }
  // Offsets the layout reports are added after placement.
  x += block.offset_x;
  y += block.offset_y;
  const rasterizer::Affine transform{1, 0, 0, 1, x, y};

  std::optional<text_renderer::Paint> outline;
  // An explicit stroke wins. A colour alone gets width floor(size / 12), at least 2: size 30 gives
  // 2, size 48 gives 4.
  if (d.stroke) {
    outline = text_renderer::Paint{d.stroke->color, d.stroke->width};
  } else if (d.stroke_color) {
    outline =
        text_renderer::Paint{*d.stroke_color, std::max(std::floor(block.font_size / 12.0f), 2.0f)};
  }
  std::vector<PreparedSceneCommand> commands;
  std::vector<PreparedResource> resources;
  // Drawn before the fill so the fill lands on top; skipped when fully transparent or without
  // width.
  if (outline && outline->color.a != 0 && outline->width > 0) {
    text_renderer::draw_layout(commands, resources, block, transform, *outline);
  }
  text_renderer::draw_layout(commands, resources, block, transform,
                             text_renderer::Paint{d.color, 0});
  // After both passes, so both passes' runs of a large face share one subset and one renumbering.
  text_renderer::subset_large_faces(commands, resources, block, subsetter);

  TextNodeParts out;
  if (block.font_size + kEpsilon < d.min_size) {
    out.diagnostics.emplace_back(d.entity,
                                 RenderDiagnostic::BelowMinimumSize{block.font_size, d.min_size});
  }
  if (auto fallback = fallback_characters(d.text, block, primary)) {
    out.diagnostics.emplace_back(d.entity, std::move(*fallback));
  }
  if (missing_family) {
    out.diagnostics.emplace_back(d.entity,
                                 RenderDiagnostic::MissingFont{*missing_family, primary.family()});
  }
  if (block.overflow) {
    out.diagnostics.emplace_back(
        d.entity, RenderDiagnostic::Overflow{area, block.width, block.height, block.font_size});
  }

  // The block's bounds in node coordinates; for box text the second rectangle is the layout area.
  const Rect first{x, y, block.width, block.height};
  for (const auto& face : faces)
    out.metadata.face_names.push_back(face.postscript_name());
  out.metadata.first_rect = first;
  out.metadata.second_rect = d.point_text ? first : area;
  out.metadata.font_size = block.font_size;
  out.metadata.color = d.color;
  out.scene = std::make_shared<const rasterizer::PreparedScene>(
      rasterizer::PreparedScene{std::move(commands)});
  out.resources = std::make_shared<const std::vector<PreparedResource>>(std::move(resources));
  out.local_bounds = first;
  // Bounds grow by the explicit stroke width on every side, a negative width counting as 0.
  if (d.stroke) {
    const float grow = std::max(d.stroke->width, 0.0f);
    out.local_bounds =
        Rect{first.x - grow, first.y - grow, first.width + 2 * grow, first.height + 2 * grow};
  }
  return out;
}

namespace text_renderer {

void draw_layout(std::vector<PreparedSceneCommand>& commands,
                 std::vector<PreparedResource>& resources, const layout::LayoutRun& block,
                 const rasterizer::Affine& transform, const Paint& paint) {
  // The pen restarts at each line's origin and runs on across face changes within a line. Glyph y
  // offsets and advances are subtracted from y.
  for (const auto& line : block.lines) {
    float pen_x = 0;
    float pen_y = 0;
    std::size_t i = 0;
    while (i < line.glyphs.size()) {
      const Font* face = line.glyphs[i].face;
      std::size_t j = i;
      while (j < line.glyphs.size() && line.glyphs[j].face == face)
        ++j;
      PreparedGlyphRun run;
      run.glyphs.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) {
        const auto& g = line.glyphs[k];
        run.glyphs.push_back(
            PreparedGlyph{g.glyph_id, line.x + pen_x + g.x_offset, line.y + pen_y - g.y_offset});
        pen_x += g.x_advance;
        pen_y -= g.y_advance;
      }
      i = j;
      // Glyphs without a face still move the pen but emit no run.
      if (face == nullptr) continue;

      // A large face gets only its provisional id here, and no resource until subset_large_faces.
      if (is_large(*face)) {
        run.font = provisional_id(*face);
      } else {
        const auto whole = whole_file(*face);
        run.font = whole->id();
        add_resource(resources, *whole);
      }
      run.font_index = face->face_index();
      run.font_size = block.font_size;
      for (int c : face->normalized_coords())
        run.normalized_coords.push_back(static_cast<std::int16_t>(c));
      run.transform = transform;
      // Synthetic oblique: a shear by tan(14°), about 0.249, applied in glyph space.
      if (face->synthesis().skew) {
        const double slant = std::tan(kSyntheticSlant * std::numbers::pi / 180.0);
        run.glyph_transform = rasterizer::Affine{1, 0, -slant, 1, 0, 0};
      }
      // Only the fill pass, width 0, is hinted. Embolden is the outline width plus 1 for synthetic
      // bold: a stroke of 3 on a synthetic-bold face gives 4, and the fill gives 0 or 1.
      run.hint = paint.width == 0;
      const float embolden = face->synthesis().embolden ? paint.width + 1.0f : paint.width;
      run.embolden = {embolden, embolden};
      run.color = paint.color;
      commands.emplace_back(std::move(run));
    }
  }
}

void subset_large_faces(std::vector<PreparedSceneCommand>& commands,
                        std::vector<PreparedResource>& resources, const layout::LayoutRun& block,
                        const FaceSubsetter& subsetter) {
  // Distinct large faces by same_face, in order of first appearance.
  std::vector<const Font*> large;
  for (const auto& line : block.lines) {
    for (const auto& g : line.glyphs) {
      if (g.face == nullptr || !is_large(*g.face)) continue;
      const bool known = std::any_of(large.begin(), large.end(),
                                     [&](const Font* f) { return f->same_face(*g.face); });
      if (!known) large.push_back(g.face);
    }
  }

  for (const Font* face : large) {
    const ResourceId provisional = provisional_id(*face);
    const auto ours = [&](const PreparedGlyphRun& run) {
      // Runs are matched by provisional id and face index, so faces that share a file stay apart.
      return run.font == provisional && run.font_index == face->face_index();
    };
    // Glyph ids from every run of this face in both passes, sorted and unique because they pass
    // through a set.
    std::set<std::uint32_t> used;
    for (const auto& command : commands) {
      const auto* run = std::get_if<PreparedGlyphRun>(&command);
      if (run == nullptr || !ours(*run)) continue;
      for (const auto& g : run->glyphs)
        used.insert(g.id);
    }
    const std::vector<std::uint32_t> glyphs(used.begin(), used.end());

    std::optional<FaceSubset> subset = subsetter(*face, glyphs);
    // Subset bytes that readable_font rejects count as a failed subset.
    if (subset && !readable_font(subset->bytes)) subset.reset();
    if (!subset) {
      // The whole file still draws every glyph under its own ids.
      const auto whole = whole_file(*face);
      for (auto& command : commands) {
        auto* run = std::get_if<PreparedGlyphRun>(&command);
        // Runs keep their glyph ids and face index and only switch to the whole file's resource.
        if (run != nullptr && ours(*run)) run->font = whole->id();
      }
      add_resource(resources, *whole);
      continue;
    }

    // The subset is one face, so runs switch to font index 0. Each glyph id is replaced by its new
    // id; a glyph missing from new_ids or an id above 0xFFFF panics.
    const PreparedResource resource = PreparedResource::font(subset->bytes);
    for (auto& command : commands) {
      auto* run = std::get_if<PreparedGlyphRun>(&command);
      if (run == nullptr || !ours(*run)) continue;
      for (auto& g : run->glyphs) {
        const auto found = subset->new_ids.find(g.id);
        if (found == subset->new_ids.end()) TOVANA_PANIC("every drawn glyph is in it");
        if (found->second > 0xFFFF) TOVANA_PANIC("glyphs of a subset fit u16");
        g.id = found->second;
      }
      run->font = resource.id();
      run->font_index = 0;
    }
    add_resource(resources, resource);
  }
}

scene::WritingMode resolve_writing_mode(std::string_view text, const Rect& box,
                                        const scene::Typography* typography,
                                        const scene::OcrAnalysis* ocr) {
  // For example, CJK text in a 50-wide, 200-tall box with no typography mode and no OCR direction
  // resolves to vertical.
  if (typography != nullptr && typography->writing_mode) return *typography->writing_mode;
  if (!has_cjk_script(text)) return scene::WritingMode::Horizontal;
  if (ocr != nullptr) {
    if (ocr->direction == scene::TextDirection::Horizontal) return scene::WritingMode::Horizontal;
    if (ocr->direction == scene::TextDirection::Vertical) return scene::WritingMode::Vertical;
  }
  // Also reached when the OCR direction is neither horizontal nor vertical.
  return box.height > box.width ? scene::WritingMode::Vertical : scene::WritingMode::Horizontal;
}

std::uint8_t resolve_alignment(std::uint8_t alignment, bool vertical, bool right_to_left) {
  switch (alignment) {
    case 0:
      // For example, start (0) in right-to-left horizontal text becomes end (2); vertical text
      // keeps 0.
      return !vertical && right_to_left ? 2 : 0;
    case 1:
      return 1;
    case 2:
      return !vertical && right_to_left ? 0 : 2;
    case 3:
      return 3;
    default:
      return vertical ? 0 : 1;
  }
}

}  // namespace text_renderer
}  // namespace tovana::renderer
