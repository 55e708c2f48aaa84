// The cleaner on an A4 page at 300 dpi with 40 text regions and a text-free image, beside
// cv::inpaint (Telea) on the mask of the pixels the cleaner changed; and the alignment of a
// redrawn crop.
#include "page/align.hpp"
#include "page/clean.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/photo.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace tovana::page;

constexpr std::uint32_t kW = 2480;
constexpr std::uint32_t kH = 3508;

void paint(Rgb8& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
           std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (unsigned c = 0; c < 3; ++c)
        image.at(x, y, c) = v;
}

// Screentone and shading in the panels (restored from the text-free image), white paper in the
// lower band (plain fills), and rows of lettering in 40 regions.
struct Page {
  Rgb8 text_free{kW, kH};
  Rgb8 page;
  PageLayout layout;
  std::vector<clean::Region> regions;
  clean::TextFree free;

  Page() {
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        const bool tone = y < 3000 && ((x / 6 + y / 6) % 2 == 0);
        const double shade = 170 + 40 * std::sin(x / 150.0) * std::cos(y / 210.0);
        const auto v = std::uint8_t(y >= 3000 ? 250 : tone ? shade - 30 : shade);
        for (unsigned c = 0; c < 3; ++c)
          text_free.at(x, y, c) = v;
      }
    page = text_free;
    for (int i = 0; i < 40; ++i) {
      const float x = 120 + float(i % 8) * 290;
      const float y = i < 32 ? 150 + float(i / 8) * 700 : 3150;
      const Box area{x, y, x + 220, y + 130};
      for (int line = 0; line < 4; ++line)
        for (int glyph = 0; glyph < 9; ++glyph)
          paint(page, std::uint32_t(x) + 10 + std::uint32_t(glyph) * 23,
                std::uint32_t(y) + 12 + std::uint32_t(line) * 30,
                std::uint32_t(x) + 28 + std::uint32_t(glyph) * 23,
                std::uint32_t(y) + 34 + std::uint32_t(line) * 30, 15);
      layout.texts.push_back({std::nullopt, area, false});
      regions.push_back({std::nullopt, std::uint64_t(i), area, false, false, true});
    }
    free.image = text_free;
  }

  clean::CleanPage input() const { return {page, layout, regions, &free, true}; }
};

const Page& page() {
  static const Page p;
  return p;
}

void BM_Clean(benchmark::State& state) {
  const Page& p = page();
  for (auto _ : state)
    benchmark::DoNotOptimize(clean::clean(p.input()));
  const clean::Cleaned out = clean::clean(p.input());
  state.counters["pasted"] = double(out.pasted);
  state.counters["left"] = double(out.left.size());
}
BENCHMARK(BM_Clean)->Unit(benchmark::kMillisecond);

// The same page and the mask of every pixel the cleaner changed.
void BM_OpenCvInpaintTelea(benchmark::State& state) {
  const Page& p = page();
  const clean::Cleaned out = clean::clean(p.input());
  const cv::Mat src(int(kH), int(kW), CV_8UC3, const_cast<std::uint8_t*>(p.page.samples().data()));
  const cv::Mat mask(int(kH), int(kW), CV_8UC1,
                     const_cast<std::uint8_t*>(out.mask.samples().data()));
  cv::Mat dst;
  for (auto _ : state) {
    cv::inpaint(src, mask, dst, 3, cv::INPAINT_TELEA);
    benchmark::DoNotOptimize(dst.data);
  }
  state.counters["masked"] = double(cv::countNonZero(mask));
}
BENCHMARK(BM_OpenCvInpaintTelea)->Unit(benchmark::kMillisecond);

// A textured crop and the same crop shifted by 3 pixels, as a redraw comes back.
void BM_Align(benchmark::State& state) {
  const auto side = std::uint32_t(state.range(0));
  Rgb8 reference(side, side), moving(side, side);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      const auto f = [&](double sx) {
        return std::uint8_t(std::lround(128 + 50 * std::sin(sx / 9) + 40 * std::cos(y / 13.0) +
                                        20 * std::sin((sx + y) / 7)));
      };
      for (unsigned c = 0; c < 3; ++c) {
        reference.at(x, y, c) = f(x);
        moving.at(x, y, c) = f(x - 3.0);
      }
    }
  const Grey8 mask(side, side);
  for (auto _ : state)
    benchmark::DoNotOptimize(align::align(moving, reference, mask));
  const GreyF t = align::working(reference);
  const align::Estimate e =
      align::estimate(t, align::working(moving), align::usable(mask, t.width(), t.height()));
  state.counters["iterations"] = e.iterations;
}
BENCHMARK(BM_Align)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
