// Compositing and vector rasterizing, with cairo filling the very same paths in the same run as
// the yardstick, and a plain memcpy of the composited target's bytes beside the composite.
//   composite: a 4000 × 6000 target from a page image in 24 tiles, with three vector overlays
//     interleaved with two smaller images (the tiles already cached, as when a page is redrawn);
//   glyphs: a page-sized scene of 2,000 glyphs of DejaVu Sans at 24 px, ours from HarfBuzz
//     outlines, cairo filling the same outlines;
//   paths: 2,000 curved stars of 12 points, non-zero, over a 1600 × 2400 surface.
// Peak memory (the process's maximum resident size so far) is reported as a counter.

#include "rasterizer/compositor.hpp"
#include "rasterizer/tests/composite_scene.hpp"
#include "rasterizer/vector_renderer.hpp"
#include "renderer/text/glyph_outlines.hpp"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <hb.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tovana::rasterizer {
namespace {

// On Linux getrusage gives ru_maxrss in kilobytes, so dividing by 1024 gives MiB; being the
// process's peak so far, it covers every benchmark that ran earlier in the same process.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

struct Gpu {
  gpu::Device device;
  gpu::Queue queue;
  Gpu() {
    // Takes the default adapter and its default device; first is the device and second its queue.
    auto pair = gpu::Instance().request_adapter({})->request_device({});
    device = pair->first;
    queue = pair->second;
  }
};

using testing::composite_scene;
using testing::Stars;

// Replays a path into cairo with the affine m applied to each point: (x, y) becomes (m[0]x + m[2]y
// + m[4], m[1]x + m[3]y + m[5]).
void cairo_path(cairo_t* cr, const vector::Path& path, const Affine& m) {
  const auto pt = [&](double x, double y) {
    return std::pair{m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
  };
  // lx and ly hold the current point in device space, which the quadratic conversion needs.
  double lx = 0, ly = 0;
  for (const auto& e : path.elements()) {
    if (const auto* v = std::get_if<MoveTo>(&e)) {
      auto [x, y] = pt(v->x, v->y);
      cairo_move_to(cr, x, y);
      lx = x, ly = y;
    } else if (const auto* v = std::get_if<LineTo>(&e)) {
      auto [x, y] = pt(v->x, v->y);
      cairo_line_to(cr, x, y);
      lx = x, ly = y;
    } else if (const auto* v = std::get_if<QuadTo>(&e)) {
      auto [qx, qy] = pt(v->x1, v->y1);
      auto [x, y] = pt(v->x, v->y);
      // Cairo draws only cubic curves, so a quadratic is raised to a cubic whose controls lie two
      // thirds of the way from each end toward the quadratic's control: from 0 through 3 to 6 they
      // are 2 and 4.
      cairo_curve_to(cr, lx + 2.0 / 3 * (qx - lx), ly + 2.0 / 3 * (qy - ly),
                     x + 2.0 / 3 * (qx - x), y + 2.0 / 3 * (qy - y), x, y);
      lx = x, ly = y;
    } else if (const auto* v = std::get_if<CurveTo>(&e)) {
      auto [x1, y1] = pt(v->x1, v->y1);
      auto [x2, y2] = pt(v->x2, v->y2);
      auto [x, y] = pt(v->x, v->y);
      cairo_curve_to(cr, x1, y1, x2, y2, x, y);
      lx = x, ly = y;
    } else {
      // Any other element closes the path.
      cairo_close_path(cr);
    }
  }
}

// ---- Composite ----

void BM_Composite4000x6000(benchmark::State& state) {
  constexpr std::uint32_t kW = 4000, kH = 6000;
  Gpu gpu;
  GpuVectorRenderer vectors;
  // A cache budget of 1 GiB (1 << 30 bytes).
  GpuCompositor compositor = GpuCompositor::with_cache_budget(gpu.device, 1ull << 30);
  const std::vector<CompositionCommand> commands = composite_scene(kW, kH);
  gpu::Texture target = gpu.device.create_texture(
      {"target", kW, kH, gpu::kTextureRenderAttachment | gpu::kTextureCopySrc});
  const gpu::TextureView view(target);
  // The first render uploads the tiles; the measured ones find them cached.
  (void)compositor.render(gpu.device, gpu.queue, vectors, view, kW, kH, commands, nullptr, {},
                          {0, 0, kW, kH});
  // The warm-up and every measured render pass the same view, commands and full-target rectangle.
  for (auto _ : state) {
    auto done = compositor.render(gpu.device, gpu.queue, vectors, view, kW, kH, commands, nullptr,
                                  {}, {0, 0, kW, kH});
    benchmark::DoNotOptimize(done);
  }
  // Read after the loop, so it covers this benchmark and every one run before it in the process.
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_Composite4000x6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOf4000x6000(benchmark::State& state) {
  // 4000 × 6000 × 4 = 96,000,000 bytes, four bytes for each pixel of the composited target.
  std::vector<std::uint8_t> from(std::size_t{4000} * 6000 * 4, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    // ClobberMemory makes the copied bytes count as observed, so the copy is kept.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyOf4000x6000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Glyphs ----

struct GlyphPage {
  static constexpr std::uint32_t kW = 1600, kH = 2400;
  vector::Scene scene;
  std::vector<std::pair<std::shared_ptr<const vector::GlyphOutline>, Affine>> outlines;
  GlyphPage() {
    // The font is read from this fixed system path.
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    auto bytes = SharedBytes::adopt({std::istreambuf_iterator<char>(in), {}});
    auto source = renderer::harfbuzz_glyph_outlines();
    vector::GlyphRun run;
    run.font = {bytes, 0, vector::FontHandle::next_id()};
    run.font_size = 24;
    run.color = {0, 0, 0, 1};
    for (int i = 0; i < 2000; ++i) {
      const std::uint32_t glyph = 36 + (i * 7) % 52;  // Latin letters of the font
      // Fifty glyphs a row, 30 px apart, and rows 56 px apart: glyph 1999 falls in column 49, row
      // 39, at (1510, 2244), inside the 1600 × 2400 page.
      const float x = 40 + float(i % 50) * 30, y = 60 + float(i / 50) * 56;
      run.glyphs.push_back({glyph, x, y});
      // s scales outline units by 24/2048, and with -s on the y axis the outline is flipped so
      // that up in the outline is up on the page, with its origin at the glyph's (x, y).
      const double s = 24.0 / 2048;
      // Cairo's side fills these outlines, taken from the same source the renderer is given, so
      // both sides fill the same shapes.
      outlines.emplace_back(source->outline(run.font, {}, glyph), Affine{s, 0, 0, -s, x, y});
    }
    scene.draw_glyphs(run);
    glyph_source = source;
  }
  std::shared_ptr<vector::GlyphOutlines> glyph_source;
};

void BM_Glyphs2000_Ours(benchmark::State& state) {
  GlyphPage page;
  // The renderer is built once before the loop and keeps its state from frame to frame.
  vector::Renderer renderer(page.glyph_source);
  std::vector<std::uint8_t> px(std::size_t{GlyphPage::kW} * GlyphPage::kH * 4);
  for (auto _ : state) {
    // A new renderer's outline cache would be warm after the first frame anyway.
    renderer.render(page.scene, px, GlyphPage::kW, GlyphPage::kH, {1, 1, 1, 1});
    benchmark::DoNotOptimize(px.data());
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_Glyphs2000_Ours)->Unit(benchmark::kMillisecond);

void BM_Glyphs2000_Cairo(benchmark::State& state) {
  GlyphPage page;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GlyphPage::kW, GlyphPage::kH);
  cairo_t* cr = cairo_create(surface);
  for (auto _ : state) {
    // Paint white, then fill every outline in black, as the scene's clear colour and run colour do
    // for our renderer.
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    for (const auto& [outline, m] : page.outlines) {
      // A new path for each glyph so each fill draws only that outline.
      cairo_new_path(cr);
      cairo_path(cr, outline->path, m);
      cairo_fill(cr);
    }
    // Flushing finishes cairo's drawing in the surface's memory before its data is read.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  // Destroyed after the loop, the context before its surface.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_Glyphs2000_Cairo)->Unit(benchmark::kMillisecond);

// ---- Paths ----

void BM_Stars2000_Ours(benchmark::State& state) {
  constexpr std::uint32_t kW = 1600, kH = 2400;
  Stars stars(2000, kW, kH);
  vector::Scene scene;
  for (std::size_t i = 0; i < stars.paths.size(); ++i) {
    // Every star is filled non-zero with the identity transform and its own colour.
    scene.fill(vector::FillRule::NonZero, kIdentity, stars.colours[i], stars.paths[i]);
  }
  vector::Renderer renderer;
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    renderer.render(scene, px, kW, kH, {});
    benchmark::DoNotOptimize(px.data());
  }
}
BENCHMARK(BM_Stars2000_Ours)->Unit(benchmark::kMillisecond);

void BM_Stars2000_Cairo(benchmark::State& state) {
  constexpr std::uint32_t kW = 1600, kH = 2400;
  Stars stars(2000, kW, kH);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cairo_t* cr = cairo_create(surface);
  for (auto _ : state) {
    // Clears the surface to transparent, then returns to OVER so each star blends onto those drawn
    // before it.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (std::size_t i = 0; i < stars.paths.size(); ++i) {
      const auto& c = stars.colours[i];
      cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
      cairo_new_path(cr);
      // Cairo's default fill rule is winding, the same non-zero rule the scene uses.
      cairo_path(cr, stars.paths[i], kIdentity);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_Stars2000_Cairo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::rasterizer

BENCHMARK_MAIN();
