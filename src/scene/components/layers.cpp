/*
 * Checks, encodes and decodes the layer components and Typography. Each write puts a revision
 * first and then its fields in one fixed order, and the matching read consumes that same order, so
 * a field moved in one must move in the other. The file-local helpers adapt the base Reader and
 * Writer calls to the callback shape that wire::write_optional and wire::read_optional take.
 * Reading never checks ranges; validate is a separate step.
 */
#include "scene/components/layers.hpp"

#include "scene/components/wire.hpp"

#include <cmath>

namespace tovana::scene {
namespace {

template <class E>
base::Decoded<E> read_kind(base::Reader& r, std::string_view type) {
  // The variant count given to the reader is the length of the JSON spellings table, so that table
  // and the enumeration have to list the same variants in the same order.
  return wire::read_enum<E>(r, type, static_cast<std::uint32_t>(JsonSpellings<E>::kNames.size()));
}

void write_f32(base::Writer& w, float v) {
  w.f32(v);
}
base::Decoded<float> read_f32(base::Reader& r) {
  return r.f32();
}

template <class E>
void write_kind(base::Writer& w, E v) {
  wire::write_enum(w, v);
}

void write_rgba(base::Writer& w, const Rgba& c) {
  w.fixed(c);
}
base::Decoded<Rgba> read_rgba(base::Reader& r) {
  // Four raw bytes, the counterpart of the fixed write above.
  return r.array<4>();
}

// Inclusive at both ends and false for NaN or infinity: finite_in(-1, -1, 10) holds,
// finite_in(10.5, -1, 10) does not.
bool finite_in(float v, float low, float high) {
  return std::isfinite(v) && v >= low && v <= high;
}

}  // namespace

// ---- RasterLayer ----

Status RasterLayer::validate() const {
  TRY(origin.validate());
  // bounded_text accepts an empty string (page labels may be empty), so an empty name is refused
  // by its own test.
  if (name.empty() || !wire::bounded_text(name, 4096)) {
    return make_unexpected(Error::invalid("raster layer name is invalid"));
  }
  return {};
}

void RasterLayer::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  w.string(name);
  write_kind(w, kind);
}

base::Decoded<RasterLayer> RasterLayer::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "RasterLayer"));
  RasterLayer out;
  out.origin = TRY(Origin::read(r));
  out.name = TRY(r.string());
  out.kind = TRY(read_kind<RasterLayerKind>(r, "RasterLayerKind"));
  return out;
}

// ---- TextLayout ----

Status TextLayout::validate() const {
  if (angle && !std::isfinite(*angle)) {
    return make_unexpected(Error::invalid("text layout angle must be finite"));
  }
  return origin.validate();
}

void TextLayout::write(base::Writer& w) const {
  w.revision(2);
  origin.write(w);
  write_kind(w, kind);
  wire::write_optional(w, angle, write_f32);
}

base::Decoded<TextLayout> TextLayout::read(base::Reader& r) {
  std::uint16_t revision = TRY(r.revision());
  // A revision 1 record ends after the kind, so its angle stays absent; writing it again produces
  // revision 2.
  if (revision != 1 && revision != 2) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "TextLayout"));
  }
  TextLayout out;
  out.origin = TRY(Origin::read(r));
  out.kind = TRY(read_kind<TextLayoutKind>(r, "TextLayoutKind"));
  if (revision == 2) out.angle = TRY(wire::read_optional<float>(r, read_f32));
  return out;
}

// ---- Typography ----

Status Typography::validate() const {
  // All value rules in one test. A missing size is accepted only with auto_fit, while a present
  // size must be finite and above 0 whatever auto_fit says. For example, font_weight 0 fails,
  // line_height 20 passes and 20.5 fails.
  bool intent =
      (!preferred_font || preferred_font->size() <= 4096) &&
      (!font_weight || (*font_weight >= 1 && *font_weight <= 1000)) &&
      (size ? std::isfinite(*size) && *size > 0 : auto_fit) &&
      (!stroke_width || (std::isfinite(*stroke_width) && *stroke_width >= 0)) &&
      (!line_height || (std::isfinite(*line_height) && *line_height > 0 && *line_height <= 20)) &&
      (!letter_spacing || finite_in(*letter_spacing, -1, 10));
  if (!intent) return make_unexpected(Error::invalid("typography intent is invalid"));
  TRY(origin.validate());
  bool extensions_ok = extensions.size() <= 1024;
  // Stops at the first entry with a non-namespaced key or an out-of-bounds value. More than 1024
  // entries fails before any entry is looked at.
  for (auto it = extensions.begin(); extensions_ok && it != extensions.end(); ++it) {
    extensions_ok = is_namespaced_name(it->first) && wire::bounded_text(it->second, 65536);
  }
  if (!extensions_ok) return make_unexpected(Error::invalid("typography extensions are invalid"));
  return {};
}

void Typography::write(base::Writer& w) const {
  w.revision(2);
  origin.write(w);
  wire::write_optional(w, preferred_font,
                       [](base::Writer& out, const std::string& s) { out.string(s); });
  wire::write_optional(w, font_weight, [](base::Writer& out, std::uint16_t v) { out.varint(v); });
  wire::write_optional(w, font_style, write_kind<FontStyle>);
  wire::write_optional(w, size, write_f32);
  w.boolean(auto_fit);
  wire::write_optional(w, color, write_rgba);
  wire::write_optional(w, stroke_color, write_rgba);
  wire::write_optional(w, stroke_width, write_f32);
  wire::write_optional(w, alignment, write_kind<TextAlignment>);
  wire::write_optional(w, writing_mode, write_kind<WritingMode>);
  w.string_map(extensions);
  // The two revision 2 fields come after extensions, at the very end. The revision 1 layout is
  // therefore a prefix of revision 2, and read can stop early for an old record.
  wire::write_optional(w, line_height, write_f32);
  wire::write_optional(w, letter_spacing, write_f32);
}

base::Decoded<Typography> Typography::read(base::Reader& r) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != 1 && revision != 2) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "Typography"));
  }
  Typography out;
  out.origin = TRY(Origin::read(r));
  out.preferred_font =
      TRY(wire::read_optional<std::string>(r, [](base::Reader& in) { return in.string(); }));
  out.font_weight =
      TRY(wire::read_optional<std::uint16_t>(r, [](base::Reader& in) { return in.varint16(); }));
  out.font_style = TRY(wire::read_optional<FontStyle>(
      r, [](base::Reader& in) { return read_kind<FontStyle>(in, "FontStyle"); }));
  out.size = TRY(wire::read_optional<float>(r, read_f32));
  out.auto_fit = TRY(r.boolean());
  out.color = TRY(wire::read_optional<Rgba>(r, read_rgba));
  out.stroke_color = TRY(wire::read_optional<Rgba>(r, read_rgba));
  out.stroke_width = TRY(wire::read_optional<float>(r, read_f32));
  out.alignment = TRY(wire::read_optional<TextAlignment>(
      r, [](base::Reader& in) { return read_kind<TextAlignment>(in, "TextAlignment"); }));
  out.writing_mode = TRY(wire::read_optional<WritingMode>(
      r, [](base::Reader& in) { return read_kind<WritingMode>(in, "WritingMode"); }));
  out.extensions = TRY(r.string_map());
  if (revision == 2) {
    out.line_height = TRY(wire::read_optional<float>(r, read_f32));
    out.letter_spacing = TRY(wire::read_optional<float>(r, read_f32));
  }
  return out;
}

}  // namespace tovana::scene
