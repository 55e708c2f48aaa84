// Building the font system of the built-in set (about 21 MB of compiled-in faces: the Chinese
// collection and the Latin faces), and shaping 1,000 strings of mixed scripts with fallback.
// Plain HarfBuzz on the same input is the yardstick: a face and font per file, and one shaping
// call per string with the primary face alone (no script runs, no fallback).

#include "renderer/fonts/compiled_faces.hpp"
#include "renderer/fonts/font_system.hpp"
#include "renderer/fonts/script.hpp"
#include "renderer/text/shape.hpp"

#include <benchmark/benchmark.h>
#include <hb.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tovana::renderer;

// Uses the built-in set with no download folder, and the installed-fonts factory yields an empty
// pointer.
std::unique_ptr<FontSystem> make_system() {
  return FontSystem::with_set(FontSet::builtin(), std::nullopt,
                              [] { return std::unique_ptr<InstalledFonts>(); });
}

// Sums the compiled-in bytes, counting a buffer once when consecutive faces share its data
// pointer. For faces A(p), B(p), C(q), the total is size(p) + size(q); a buffer shared only by
// non-adjacent faces would be counted twice.
std::size_t compiled_bytes() {
  std::size_t total = 0;
  const void* last = nullptr;
  for (const auto& f : compiled_faces()) {
    if (f.bytes.data() != last) total += f.bytes.size();
    last = f.bytes.data();
  }
  return total;
}

void BM_BuildFontSystem(benchmark::State& state) {
  for (auto _ : state) {
    auto system = make_system();
    // Resolving makes the faces ready for shaping, which is part of what a first render pays.
    auto fonts = system->resolve({"Playpen Sans"}, FontAttributes{}, {"Latn", "Hani"}, "en");
    benchmark::DoNotOptimize(fonts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compiled_bytes()));
}
BENCHMARK(BM_BuildFontSystem)->Unit(benchmark::kMillisecond);

// The same with downloaded faces: Debian's DejaVu files stand in for the set's downloads, so the
// build also reads about 10 MB from the font folder.
void BM_BuildFontSystemWithDownloads(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path source = "/usr/share/fonts/truetype/dejavu";
  // The process id in the name keeps concurrent runs from sharing or deleting each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("tovana-fonts-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  FontSet set = *FontSet::builtin();
  SetFamily family{"DejaVu Downloads", Role::kSfx, {"en"}, "", "", {}};
  std::size_t bytes = compiled_bytes();
  // directory_iterator throws filesystem_error if the DejaVu folder is absent.
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().extension() != ".ttf") continue;
    fs::copy_file(entry.path(), folder / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
    SetFace face;
    face.file = entry.path().filename().string();
    // The size recorded for each face is the copied file's length, which also adds to the
    // bytes-processed total.
    face.bytes = fs::file_size(entry.path());
    family.faces.push_back(face);
    bytes += face.bytes;
  }
  set.families.push_back(family);
  // The set is built once and shared read-only by every pass.
  auto shared = std::make_shared<const FontSet>(std::move(set));
  for (auto _ : state) {
    auto system =
        FontSystem::with_set(shared, folder, [] { return std::unique_ptr<InstalledFonts>(); });
    benchmark::DoNotOptimize(system);
  }
  // The folder is removed only after the loop, so every pass reads the same copies.
  fs::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildFontSystemWithDownloads)->Unit(benchmark::kMillisecond);

void BM_HarfBuzzFacesYardstick(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : compiled_faces()) {
      // READONLY mode lets HarfBuzz read the compiled bytes in place without copying them.
      hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(f.bytes.data()),
                                       static_cast<unsigned>(f.bytes.size()),
                                       HB_MEMORY_MODE_READONLY, nullptr, nullptr);
      // face_index picks one face out of a collection file.
      hb_face_t* face = hb_face_create(blob, f.face_index);
      hb_font_t* font = hb_font_create(face);
      // Reading the glyph count makes HarfBuzz actually parse the face.
      benchmark::DoNotOptimize(hb_face_get_glyph_count(face));
      hb_font_destroy(font);
      hb_face_destroy(face);
      // Destroyed in reverse order of creation.
      hb_blob_destroy(blob);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compiled_bytes()));
}
BENCHMARK(BM_HarfBuzzFacesYardstick)->Unit(benchmark::kMillisecond);

std::vector<std::string> mixed_strings() {
  const char* pieces[] = {
      "Hello",      "「こんにちは」", "漢字",       "カタカナ", "123",    " world!",
      "東京タワー", "déjà vu",        "ありがとう", "OK?",      "中文字", "…"};
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    for (int j = 0; j < 4; ++j)
      s += pieces[(i * 7 + j * 5) % 12];
    out.push_back(s);
  }
  return out;
}

void BM_ShapeMixedScripts(benchmark::State& state) {
  auto system = make_system();
  auto fonts = *system->resolve({"Playpen Sans"}, FontAttributes{}, {"Latn", "Hani"}, "en");
  std::vector<const Font*> faces;
  // These pointers point into `fonts`, which must stay alive for as long as `faces` is used.
  for (const auto& f : fonts)
    faces.push_back(&f);
  auto strings = mixed_strings();
  shape::ShapeOptions options;
  options.size = 24;
  for (auto _ : state) {
    for (const auto& s : strings) {
      auto runs = shape::shape_script_runs(s, faces, options);
      benchmark::DoNotOptimize(runs);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * strings.size()));
}
BENCHMARK(BM_ShapeMixedScripts)->Unit(benchmark::kMillisecond);

void BM_HarfBuzzShapeYardstick(benchmark::State& state) {
  auto system = make_system();
  // Only the primary face is used, so no fallback covers the CJK pieces.
  auto font = *system->query_family("Playpen Sans");
  auto strings = mixed_strings();
  // One buffer is reused, and clearing it per string keeps earlier text from leaking into the next
  // shape.
  hb_buffer_t* buffer = hb_buffer_create();
  for (auto _ : state) {
    for (const auto& s : strings) {
      hb_buffer_clear_contents(buffer);
      hb_buffer_add_utf8(buffer, s.data(), static_cast<int>(s.size()), 0,
                         static_cast<int>(s.size()));
      // Script, direction and language are guessed from the buffer's contents, since none are set
      // by hand.
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(font.hb_font(), buffer, nullptr, 0);
      benchmark::DoNotOptimize(hb_buffer_get_length(buffer));
    }
  }
  hb_buffer_destroy(buffer);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * strings.size()));
}
BENCHMARK(BM_HarfBuzzShapeYardstick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
