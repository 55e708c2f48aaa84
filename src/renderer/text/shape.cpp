/*
 * Shapes UTF-8 text into glyph runs with HarfBuzz. shape_script_runs splits the text into script
 * runs. It shapes a whole run with the first face when that face covers the run; otherwise it
 * picks, for each grapheme cluster, the first face that covers it and shapes consecutive clusters
 * of the same face together. push_font_run shapes one piece with one face and appends a ShapedRun.
 * The run's glyph clusters are byte offsets into the whole text, and its advances are scaled to
 * the requested size unless font units are asked for.
 */
#include "renderer/text/shape.hpp"

#include "renderer/fonts/script.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace tovana::renderer::shape {
namespace {

struct Run {
  std::size_t start, end;
  UScriptCode script;
};

// A neutral character extends the current run. A non-neutral character of a different script
// starts a new run, unless the current run's script is still neutral; then the run adopts the new
// script. With N neutral, L Latin and H Han, "N N L L N H" gives a Latin run "N N L L N" and a Han
// run "H".
std::vector<Run> script_runs(std::string_view text) {
  std::vector<Run> runs;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    UScriptCode sc = script::script_of(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    if (runs.empty()) {
      runs.push_back({0, static_cast<std::size_t>(i), sc});
      continue;
    }
    Run& run = runs.back();
    if (sc != run.script && !script::is_neutral(sc)) {
      if (!script::is_neutral(run.script)) {
        runs.push_back({static_cast<std::size_t>(at), static_cast<std::size_t>(i), sc});
        continue;
      }
      run.script = sc;  // the neutral characters before it join this script's run
    }
    run.end = static_cast<std::size_t>(i);
  }
  return runs;
}

// Extended grapheme cluster boundaries of the piece, in byte offsets, ending with its size.
std::vector<std::size_t> grapheme_ends(std::string_view piece) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  // Making a break iterator costs far more than using one; each thread keeps its own.
  thread_local std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut =
      utext_openUTF8(nullptr, piece.data(), static_cast<std::int64_t>(piece.size()), &status);
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
    for (std::int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
      ends.push_back(static_cast<std::size_t>(b));
  }
  utext_close(ut);
  // The list always ends at the piece's size, even when iteration fails.
  if (ends.empty() || ends.back() != piece.size()) ends.push_back(piece.size());
  return ends;
}

}  // namespace

// Reads unitsPerEm, the big-endian 16-bit value at bytes 18–19 of the OpenType head table. A table
// shorter than the 54 bytes that the table requires is rejected.
expected<unsigned, Failure> units_per_em(hb_face_t* face) {
  hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned len = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(head, &len));
  // The value is read before the blob is destroyed, because p points into it.
  unsigned upem = (p != nullptr && len >= 54) ? ((p[18] << 8) | p[19]) : 0;
  hb_blob_destroy(head);
  if (len == 0) return make_unexpected(Failure("missing table: head"));
  if (len < 54)
    return make_unexpected(Failure("out of bounds: head table is shorter than 54 bytes"));
  if (upem == 0) return make_unexpected(Failure("invalid units per em: 0"));
  return upem;
}

expected<void, Failure> push_font_run(std::string_view piece, const Font& face,
                                      const ShapeOptions& options, std::uint32_t offset,
                                      std::vector<ShapedRun>& out) {
  // An empty piece adds no run and is not an error.
  if (piece.empty()) return {};
  if (face.hb_face() == nullptr || hb_face_get_glyph_count(face.hb_face()) == 0)
    return make_unexpected(
        Failure("face holds no glyphs").context("font reference for shaping could not be created"));
  std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> buffer(hb_buffer_create(),
                                                                    hb_buffer_destroy);
  hb_buffer_add_utf8(buffer.get(), piece.data(), static_cast<int>(piece.size()), 0,
                     static_cast<int>(piece.size()));
  // After the guess, direction and, when given, script are overridden. The guessed language stays.
  hb_buffer_guess_segment_properties(buffer.get());
  hb_buffer_set_direction(buffer.get(), options.direction);
  if (options.script) hb_buffer_set_script(buffer.get(), *options.script);

  // A piece of neutral characters leaves the guess without a script. The plan is made for the
  // unknown script then, and the buffer must say the same: the shaper refuses (aborts on) a plan
  // whose properties differ from the buffer's.
  if (hb_buffer_get_script(buffer.get()) == HB_SCRIPT_INVALID)
    hb_buffer_set_script(buffer.get(), HB_SCRIPT_UNKNOWN);
  auto plan =
      face.shape_plan(hb_buffer_get_direction(buffer.get()), hb_buffer_get_script(buffer.get()),
                      hb_buffer_get_language(buffer.get()), options.features);
  hb_shape_plan_execute(plan.get(), face.hb_font(), buffer.get(), options.features.data(),
                        static_cast<unsigned>(options.features.size()));

  auto upem = units_per_em(face.hb_face());
  if (!upem) return make_unexpected(std::move(upem).error());
  // For example, at size 24 with 1000 units per em the scale is 0.024, so a 500-unit advance
  // becomes 12.
  const float scale = options.font_units ? 1.0f : options.size / static_cast<float>(*upem);

  unsigned count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
  ShapedRun run;
  run.glyphs.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    ShapedGlyph g;
    g.face = &face;
    g.glyph_id = infos[i].codepoint;
    // HarfBuzz clusters are relative to the piece. Adding offset makes them byte offsets into the
    // whole text.
    g.cluster = infos[i].cluster + offset;
    g.x_advance = static_cast<float>(pos[i].x_advance) * scale;
    g.y_advance = static_cast<float>(pos[i].y_advance) * scale;
    g.x_offset = static_cast<float>(pos[i].x_offset) * scale;
    g.y_offset = static_cast<float>(pos[i].y_offset) * scale;
    run.x_advance += g.x_advance;
    run.y_advance += g.y_advance;
    run.glyphs.push_back(g);
  }
  out.push_back(std::move(run));
  return {};
}

expected<std::vector<ShapedRun>, Failure> shape_script_runs(std::string_view text,
                                                            std::span<const Font* const> faces,
                                                            const ShapeOptions& options) {
  std::vector<ShapedRun> out;
  // No faces means an empty result, not an error.
  if (text.empty() || faces.empty()) return out;
  for (const Run& run : script_runs(text)) {
    ShapeOptions opts = options;
    opts.script = script::shaper_script(run.script);
    std::string_view piece = text.substr(run.start, run.end - run.start);
    if (faces[0]->covers(piece)) {
      TRY(push_font_run(piece, *faces[0], opts, static_cast<std::uint32_t>(run.start), out));
      continue;
    }
    // Fallback per grapheme cluster; neighbouring clusters with the same face shape together.
    std::size_t piece_start = 0, prev = 0;
    const Font* current = nullptr;
    for (std::size_t end : grapheme_ends(piece)) {
      std::string_view cluster = piece.substr(prev, end - prev);
      // When no face covers the cluster, it falls back to the first face.
      const Font* chosen = faces[0];
      for (const Font* f : faces) {
        if (f->covers(cluster)) {
          chosen = f;
          break;
        }
      }
      // A change of face flushes the clusters [piece_start, prev) shaped with the previous face.
      if (current != nullptr && chosen != current) {
        TRY(push_font_run(piece.substr(piece_start, prev - piece_start), *current, opts,
                          static_cast<std::uint32_t>(run.start + piece_start), out));
        piece_start = prev;
      }
      current = chosen;
      prev = end;
    }
    // The last group of clusters is flushed after the loop.
    if (current != nullptr)
      TRY(push_font_run(piece.substr(piece_start), *current, opts,
                        static_cast<std::uint32_t>(run.start + piece_start), out));
  }
  return out;
}

}  // namespace tovana::renderer::shape
