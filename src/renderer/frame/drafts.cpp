/*
 * Builds the draft a text layer is drawn from. text_draft follows the layer's presents relation to
 * its line and reads the translation. It takes the box from the layer's own geometry or from a
 * placement: one that compiling shared out, else a balloon flow, else a fit. Typography and the
 * OCR analysis of the region the line was recognized from settle the writing mode and alignment. A
 * text node descriptor is then filled from typography over the file's defaults, and dependencies
 * are added along the way, before the early returns that follow them.
 */
#include "renderer/frame/drafts.hpp"

#include "base/try.hpp"
#include "renderer/fonts/script.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tovana::renderer::drafts {
namespace {

rasterizer::Rgba to_rgba(const scene::Rgba& c) {
  return {c[0], c[1], c[2], c[3]};
}

// Normal, and any value the switch does not list, reaches the final return and maps to kNormal.
FontStyle to_style(scene::FontStyle style) {
  switch (style) {
    case scene::FontStyle::Italic:
      return FontStyle::kItalic;
    case scene::FontStyle::Oblique:
      return FontStyle::kOblique;
    case scene::FontStyle::Normal:
      break;
  }
  return FontStyle::kNormal;
}

}  // namespace

// Walks the UTF-8 text one code point at a time. An empty string is blank, and any ill-formed
// sequence (U8_NEXT yields a negative code point) makes the text not blank.
bool blank(std::string_view text) {
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

expected<std::optional<TextDraft>, Error> text_draft(const TextDraftContext& context,
                                                     const scene::EntityId& layer,
                                                     const scene::TextLayout& layout,
                                                     DependencySet& dependencies) {
  using Out = std::optional<TextDraft>;
  const scene::Snapshot& snapshot = context.snapshot;

  // A layer with no presents relation has no line and is never drawn; this returns before any
  // dependency is added here.
  const std::optional<scene::RelationRef> presents =
      TRY(snapshot.relation_from(scene::semantics::kPresents, layer));
  if (!presents) return Out();
  const scene::EntityId line = presents->value().target;
  // The relation, its line, the layer's translation and the line's recognized-from relations are
  // recorded before the translation is read. A draft that stops at a missing or blank translation
  // therefore still depends on them.
  dependencies.add(dependency::Relation{presents->id()});
  dependencies.add(dependency::Entity{line});
  dependencies.add(component_dependency<scene::Translation>(layer));
  dependencies.add(
      dependency::RelationsFrom{line, std::string(scene::RelationKind::kRecognizedFrom)});

  std::optional<scene::Translation> translation =
      TRY(snapshot.component<scene::Translation>(layer));
  if (!translation || blank(translation->text.value)) return Out();
  const std::optional<scene::Geometry> own = TRY(placement::read_geometry(snapshot, layer));

  std::optional<ResolvedPlacement> placement;
  // A placement that compiling shared out for this layer wins. Its balloon's dependency list is
  // copied in because that list stands for everything the shared placement was read from.
  if (const auto shared = context.placements.find(layer); shared != context.placements.end()) {
    dependencies.add_all(*shared->second.dependencies);
    placement = shared->second;
  } else {
    // Otherwise the layer is placed on its own: a balloon flow first, and a fit only when no
    // balloon flow results.
    placement = TRY(placement::balloon_flow(snapshot, context.page, layer, dependencies));
    if (!placement) placement = TRY(placement::fit(snapshot, context.page, layer, dependencies));
  }

  bubble::Frame frame;
  std::optional<bubble::Polygon> outline;
  // Own geometry fixes the frame, using the layout's angle when it has one. A placement's outline
  // is re-expressed from the placement's frame into this frame so it lines up with the box. A
  // geometry that yields no frame means no draft, even when a placement exists.
  if (own) {
    std::optional<double> angle;
    if (layout.angle) angle = *layout.angle;
    const std::optional<bubble::Frame> own_frame = bubble::geometry_frame(own->points, angle);
    if (!own_frame) return Out();
    frame = *own_frame;
    if (placement && placement->outline) {
      outline = placement::reexpress(*placement->outline, placement->frame, frame);
    }
  } else if (placement) {
    frame = placement->frame;
    outline = placement->outline;
  } else {
    return Out();
  }

  // Typography is optional and no dependency on it is added here; without it the descriptor keeps
  // its own defaults apart from the fields set unconditionally below.
  const std::optional<scene::Typography> typography =
      TRY(snapshot.component<scene::Typography>(layer));

  std::optional<scene::OcrAnalysis> ocr;
  // The recognized region's OCR analysis feeds the writing mode; without a recognized-from
  // relation, the mode is resolved from the text, box and typography alone.
  const std::optional<scene::RelationRef> recognized =
      TRY(snapshot.relation_from(scene::semantics::kRecognizedFrom, line));
  if (recognized) {
    const scene::EntityId region = recognized->value().target;
    dependencies.add(dependency::Relation{recognized->id()});
    dependencies.add(dependency::Entity{region});
    dependencies.add(component_dependency<scene::OcrAnalysis>(region));
    ocr = TRY(snapshot.component<scene::OcrAnalysis>(region));
  }

  const std::string& text = translation->text.value;
  const rasterizer::Rect box{frame.x, frame.y, frame.width, frame.height};
  const scene::WritingMode mode = text_renderer::resolve_writing_mode(
      text, box, typography ? &*typography : nullptr, ocr ? &*ocr : nullptr);
  const bool vertical = mode == scene::WritingMode::Vertical;
  const bool right_to_left =
      script::shaping_direction_for_text(text, vertical).direction == HB_DIRECTION_RTL;
  // Typography's alignment replaces this starting value only when it sets one; resolve_alignment
  // then adjusts it for orientation and direction.
  std::uint8_t asked = 4;
  if (typography && typography->alignment)
    asked = static_cast<std::uint8_t>(*typography->alignment);
  const std::uint8_t alignment = text_renderer::resolve_alignment(asked, vertical, right_to_left);

  // Every family the text could be drawn in is recorded: the preferred one, if any, and each
  // configured fallback.
  if (typography && typography->preferred_font) {
    dependencies.add(dependency::Family{*typography->preferred_font});
  }
  for (const std::string& family : context.fonts)
    dependencies.add(dependency::Family{family});

  TextNodeDescriptor d(layer);
  d.text = text;
  if (translation->language) d.language = translation->language->text();
  d.box_width = frame.width;
  d.box_height = frame.height;
  d.outline = outline;
  d.fallback_fonts = context.fonts;
  d.auto_fit = true;
  if (typography) {
    d.font_family = typography->preferred_font;
    d.size = typography->size;
    d.auto_fit = typography->auto_fit;
    d.weight = typography->font_weight;
    if (typography->font_style) d.style = to_style(*typography->font_style);
    if (typography->color) d.color = to_rgba(*typography->color);
    // A set stroke width makes a stroke only when it is positive, white unless a stroke colour is
    // given. With no width, a lone stroke colour goes to stroke_color and does not make a stroke.
    if (typography->stroke_width) {
      if (*typography->stroke_width > 0) {
        const rasterizer::Rgba white{255, 255, 255, 255};
        const rasterizer::Rgba color =
            typography->stroke_color ? to_rgba(*typography->stroke_color) : white;
        d.stroke = TextStroke{color, *typography->stroke_width};
      }
    } else if (typography->stroke_color) {
      d.stroke_color = to_rgba(*typography->stroke_color);
    }
    // These fallbacks (1.2 and 0) apply only when typography exists.
    d.line_height = typography->line_height.value_or(kLineHeight);
    d.letter_spacing = typography->letter_spacing.value_or(0.0f);
  }
  d.margin_top = d.margin_right = d.margin_bottom = d.margin_left = kMargin;
  d.min_size = kMinimumSize;
  d.word_spacing = 0;
  d.vertical = vertical;
  d.alignment = alignment;
  // Text is point text only when the layout says so and no balloon outline shapes it.
  d.point_text = layout.kind == scene::TextLayoutKind::Point && !outline;
  d.own_geometry = own.has_value();

  TextDraftMetadata metadata;
  metadata.text = text;
  metadata.language = d.language;
  metadata.angle = frame.angle;
  metadata.writing_mode = mode;
  metadata.alignment = alignment;

  // When own is empty, placement is always set, because the case with neither returned above.
  scene::Geometry geometry = own ? *own : placement->geometry;
  return Out(TextDraft(std::move(geometry), std::move(d), std::move(metadata), frame));
}

}  // namespace tovana::renderer::drafts
