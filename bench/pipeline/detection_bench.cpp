// The detection stage's own pixel work on one 2480 x 3508 page, beside the detector's: the
// segmentation JPEG, the grey page for the planner, and the closed text mask of 60 texts in
// balloons spread over the page.

#include "pipeline/images/pixels.hpp"
#include "pipeline/stages/detection/closed_mask.hpp"
#include "pipeline/stages/detection/detect.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace tovana::pipeline::stages {
namespace {

constexpr std::uint32_t kWidth = 2480;
constexpr std::uint32_t kHeight = 3508;

const resize::AnyImage& page() {
  static const resize::AnyImage image = [] {
    resize::Rgb8 p(kWidth, kHeight);
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        const bool stroke = ((x / 7 + y / 11) % 23) == 0;
        const auto v = stroke ? std::uint8_t{20} : static_cast<std::uint8_t>(200 + (state >> 27));
        for (unsigned c = 0; c < 3; ++c)
          p.at(x, y, c) = static_cast<std::uint8_t>(v - c * 3);
      }
    return resize::AnyImage(std::move(p));
  }();
  return image;
}

// Six columns of ten texts, each 120 x 200 pixels of half-set mask.
const std::vector<detection::LayoutDetection>& texts() {
  static const std::vector<detection::LayoutDetection> list = [] {
    std::vector<detection::LayoutDetection> out;
    for (std::uint32_t col = 0; col < 6; ++col)
      for (std::uint32_t row = 0; row < 10; ++row) {
        std::vector<std::uint8_t> mask(120 * 200);
        for (std::size_t i = 0; i < mask.size(); ++i)
          mask[i] = (i / 7) % 2 ? 255 : 0;
        const detection::MaskBounds at{100 + col * 400, 100 + row * 340, 120, 200};
        out.emplace_back("text", std::move(mask), at, page::Box{});
      }
    return out;
  }();
  return list;
}

void BM_SegmentInput(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(service::detect::segment_input(page()));
}
BENCHMARK(BM_SegmentInput)->Unit(benchmark::kMillisecond);

void BM_GreyPage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(pixels::to_grey8(page()));
}
BENCHMARK(BM_GreyPage)->Unit(benchmark::kMillisecond);

void BM_ClosedTextMask(benchmark::State& state) {
  const std::uint32_t r = detection::closing_radius(kWidth, kHeight);
  for (auto _ : state)
    benchmark::DoNotOptimize(detection::closed_mask_for(texts(), "text", kWidth, kHeight, r));
}
BENCHMARK(BM_ClosedTextMask)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::pipeline::stages
