/*
 * Builds a font preview: it picks the faces that can draw the sample, lays the sample out twice
 * (once at the probe size to measure it, once at the size that brings its height to the preview
 * height) and fills each laid-out glyph's outline into a vector scene. Fonts::preview is a
 * coroutine: it resolves the family under the system mutex in one compute job, requests the
 * fallback family, then runs run_preview in a second compute job. HarfBuzz draw callbacks pass
 * outline elements to a PreviewOutline through a Pen, which carries the scale from font units to
 * pixels.
 */
#include "renderer/text/previews.hpp"

#include "renderer/fonts/fonts.hpp"
#include "renderer/text/hyphenation.hpp"
#include "runtime/thread_pool.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tovana::renderer {

namespace {

// Only ASCII white space counts. Every other byte, including each byte of a multi-byte UTF-8
// sequence, is a word character, so non-ASCII spaces are kept inside words.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The outline in font units, scaled to pixels of the layout's size (y up) as it is drawn.
struct Pen {
  PreviewOutline* outline;
  float scale;
};

void pen_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* p = static_cast<Pen*>(data);
  p->outline->move_to(x * p->scale, y * p->scale);
}
void pen_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* p = static_cast<Pen*>(data);
  p->outline->line_to(x * p->scale, y * p->scale);
}
void pen_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y,
              void*) {
  auto* p = static_cast<Pen*>(data);
  p->outline->quad_to(cx * p->scale, cy * p->scale, x * p->scale, y * p->scale);
}
void pen_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x,
               float c2y, float x, float y, void*) {
  auto* p = static_cast<Pen*>(data);
  float s = p->scale;
  p->outline->curve_to(c1x * s, c1y * s, c2x * s, c2y * s, x * s, y * s);
}
void pen_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
  static_cast<Pen*>(data)->outline->close();
}

// The table is created on the first call as a function-local static, which C++ initializes once
// even across threads. It is then made immutable and never destroyed. Every draw reuses it and
// passes its own Pen as the draw data.
hb_draw_funcs_t* pen_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, pen_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, pen_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, pen_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, pen_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, pen_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

using HbFont = std::unique_ptr<hb_font_t, decltype(&hb_font_destroy)>;

expected<FontPreview, Failure> run_preview(Fonts& fonts, const Font& font,
                                           const std::string& sample) {
  std::vector<Font> faces;
  // When the given face cannot render the whole sample at the probe size, the fallback family at
  // weight 400 is resolved against the sample instead. The first resolved face is the primary face
  // and the others are its fallbacks.
  if (font.renders(sample, kPreviewProbeSize)) {
    faces.push_back(font);
  } else {
    faces = TRY(fonts.resolve(std::string_view("Arial"), std::uint16_t{400}, std::nullopt, {},
                              sample, std::nullopt));
  }
  // resolve can succeed and still return no face, so an empty list is an error of its own.
  if (faces.empty()) return make_unexpected(Failure("no face to draw the preview with"));
  // These pointers point into faces, which stays unchanged and alive until the function returns.
  std::vector<const Font*> fallbacks;
  for (std::size_t i = 1; i < faces.size(); ++i)
    fallbacks.push_back(&faces[i]);

  // The probe layout is used only for its height. For example, a height of 32 at size 24 gives a
  // second layout at 24 × 96 / 32 = 72.
  auto probe = TRY(preview_layout(&faces[0], fallbacks, kPreviewProbeSize).run(sample));
  auto scaled = TRY(preview_layout(&faces[0], fallbacks, preview_size(probe.height)).run(sample));
  FontPreview preview;
  TRY(draw_font_preview(preview.scene, scaled));
  preview.width = preview_width(scaled.width);
  return preview;
}

}  // namespace

// For example, "  Hello\t\nworld " becomes "Hello world", and a text of only white space becomes
// the family name.
std::string preview_sample(std::string_view text, std::string_view family) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i]))
      ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  if (out.empty()) return std::string(family);
  return out;
}

float preview_size(float height) {
  // For example, a height of 48 gives 24 × 96 / 48 = 48. A height of 0.5 is taken as 1 and gives
  // 2304.
  return kPreviewProbeSize * kPreviewHeight / std::max(height, 1.0f);
}

std::uint32_t preview_width(float width) {
  double w = std::ceil(static_cast<double>(width));
  // The negated test also catches NaN. Values beyond the uint32 range, infinity included, are
  // clamped to its maximum.
  if (!(w >= 1)) return 1;
  if (w > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(w);
}

layout::TextLayout preview_layout(const Font* font, std::vector<const Font*> fallbacks,
                                  float size) {
  layout::TextLayout settings;
  settings.font_size = size;
  settings.font = font;
  settings.fallback_fonts = std::move(fallbacks);
  settings.center_punctuation = true;
  settings.cjk_marks = false;
  settings.hyphenation = layout::Hyphenation::kOn;
  settings.hyphenation_language = static_cast<std::uint8_t>(hyphenation::Lang::English);
  return settings;
}

expected<void, Failure> draw_font_preview(rasterizer::vector::Scene& scene,
                                          const layout::LayoutRun& layout) {
  // Shaper offsets and advances are y up, while line positions are y down, so the vertical values
  // are subtracted. The pen restarts at each line's origin.
  for (const auto& line : layout.lines) {
    float pen_x = 0;
    float pen_y = 0;
    for (const auto& glyph : line.glyphs) {
      float x = line.x + pen_x + glyph.x_offset;
      float y = line.y + pen_y - glyph.y_offset;
      pen_x += glyph.x_advance;
      pen_y -= glyph.y_advance;
      hb_face_t* face = glyph.face ? glyph.face->hb_face() : nullptr;
      unsigned upem = face ? hb_face_get_upem(face) : 0;
      // A glyph without a readable face ends the whole preview with an error. The glyphs already
      // filled stay in the scene.
      if (!face || upem == 0) {
        return make_unexpected(
            Failure("the glyph's face cannot be read")
                .context("face reference for drawing the preview could not be created"));
      }
      // The font's scale is set to the face's units per em so that outlines arrive in font units.
      // The Pen's scale then converts them to the layout size; for example, 72 / 1000 = 0.072 for
      // a 1000-unit face.
      HbFont font(hb_font_create(face), hb_font_destroy);
      hb_font_set_scale(font.get(), static_cast<int>(upem), static_cast<int>(upem));
      // Applying the face's variation coordinates makes the outline match the instance that was
      // shaped.
      auto coords = glyph.face->normalized_coords();
      if (!coords.empty()) {
        hb_font_set_var_coords_normalized(font.get(), coords.data(),
                                          static_cast<unsigned>(coords.size()));
      }
      PreviewOutline outline;
      Pen pen{&outline, layout.font_size / static_cast<float>(upem)};
      hb_font_get_glyph_shape(font.get(), glyph.glyph_id, pen_funcs(), &pen);
      // Glyphs such as spaces draw no segments and are skipped. Their advance has already moved
      // the pen.
      if (!outline.path().has_segments()) continue;
      rasterizer::Affine transform = {1, 0, 0, -1, x, y};
      scene.fill(rasterizer::vector::FillRule::NonZero, transform, {0, 0, 0, 1}, outline.path());
    }
  }
  return {};
}

runtime::Task<expected<FontPreview, Failure>> Fonts::preview(std::string family, std::string text) {
  System system = co_await ensure_system();
  // The lambda copies system and family, so the job does not read the coroutine's locals.
  auto query = [system, family]() {
    std::lock_guard lock(system->mutex);
    return system->system->query_family(family);
  };
  expected<Font, Failure> font = co_await runtime::compute(query);
  if (!font) co_return make_unexpected(std::move(font).error());
  std::string sample = preview_sample(text, family);
  std::vector<FontRequest> requests;
  // The fallback family is requested before the job starts, because run_preview resolves it
  // whenever the chosen face cannot render the sample.
  requests.push_back(FontRequest{"Arial", std::uint16_t{400}, FontStyle::kNormal});
  co_await prepare(std::move(requests));
  // The job captures this, so the Fonts object must outlive it. The face and the sample are moved
  // into the job.
  auto job = [this, chosen = std::move(*font), sample = std::move(sample)]() {
    return run_preview(*this, chosen, sample);
  };
  co_return co_await runtime::compute(job);
}

}  // namespace tovana::renderer
