// The lettering plan and the panel finder on an A4 page at 300 dpi.
#include "page/layout.hpp"
#include "page/panels.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace tovana::page;

constexpr std::uint32_t kW = 2480;
constexpr std::uint32_t kH = 3508;

// Clamps to the image, so a rectangle that runs past an edge is cut off rather than written out of
// bounds.
void fill(Grey8& g, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1 && y < g.height(); ++y)
    for (std::uint32_t x = x0; x < x1 && x < g.width(); ++x)
      g.at(x, y) = v;
}

Polygon ellipse(float cx, float cy, float rx, float ry) {
  Polygon p;
  for (int i = 0; i < 48; ++i) {
    // 6.2831853 is two pi, so the 48 points are spaced evenly around the whole ellipse.
    const float a = float(i) * 6.2831853f / 48;
    p.points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return p;
}

// A page of 3 x 5 panels on white gutters, with 40 balloons of lettering and 60 text boxes: one
// per balloon, the rest free or duplicated.
struct Page {
  Grey8 grey{kW, kH};
  std::vector<Polygon> bubbles;
  std::vector<Box> boxes;

  Page() {
    fill(grey, 0, 0, kW, kH, 255);
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        // Panels are 720 x 620 with 60-pixel gaps: the last column ends at x 2360 and the last row
        // at y 3420, both inside the page.
        const std::uint32_t x0 = 80 + std::uint32_t(c) * 780, y0 = 80 + std::uint32_t(r) * 680;
        // The black fill followed by an inset grey 200 fill leaves a 10-pixel black border around
        // each panel.
        fill(grey, x0, y0, x0 + 720, y0 + 620, 0);
        fill(grey, x0 + 10, y0 + 10, x0 + 710, y0 + 610, 200);
      }
    for (int i = 0; i < 40; ++i) {
      const float cx = 200 + float(i % 8) * 290;
      // i / 8 gives five rows of eight balloons, one per panel row.
      const float cy = 200 + float(i / 8) * 680;
      bubbles.push_back(ellipse(cx, cy, 120, 160));
      fill(grey, std::uint32_t(cx - 110), std::uint32_t(cy - 140), std::uint32_t(cx + 110),
           std::uint32_t(cy + 140), 255);
      for (int line = 0; line < 6; ++line)
        fill(grey, std::uint32_t(cx - 60), std::uint32_t(cy - 100 + line * 35),
             std::uint32_t(cx + 60), std::uint32_t(cy - 80 + line * 35), 10);
      // Each balloon's text box, 140 x 220, sits inside its white 220 x 280 patch.
      boxes.push_back({cx - 70, cy - 110, cx + 70, cy + 110});
    }
    for (int i = 0; i < 20; ++i) {
      const float x = 100 + float(i % 10) * 230;
      const float y = 3300 + float(i / 10) * 90;
      boxes.push_back({x, y, x + 60, y + 70});
    }
  }
};

void BM_LayoutPlan(benchmark::State& state) {
  // The function-local static builds the page once, before the timed loop.
  static const Page page;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        layout::plan(page.boxes, page.bubbles, {}, {}, page.grey, true, state.range(0) != 0));
}
BENCHMARK(BM_LayoutPlan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Panels(benchmark::State& state) {
  // This is a separate static, built the first time this benchmark runs.
  static const Page page;
  for (auto _ : state)
    benchmark::DoNotOptimize(panels::panels(page.grey));
}
BENCHMARK(BM_Panels)->Unit(benchmark::kMillisecond);

}  // namespace
