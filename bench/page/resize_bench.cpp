// The detector's square inputs from an A4 page at 300 dpi, ours beside cv::resize INTER_LINEAR.
#include "resize/bilinear.hpp"
#include "resize/resample.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>

namespace {

using tovana::resize::Rgb8;

const Rgb8& a4_page() {
  static const Rgb8 page = [] {
    Rgb8 image(2480, 3508);
    std::uint32_t s = 7;
    for (std::uint32_t y = 0; y < image.height(); ++y)
      for (std::uint32_t x = 0; x < image.width(); ++x) {
        s = s * 1664525u + 1013904223u;
        // Paper with ink strokes and a little noise.
        const std::uint8_t v = ((x / 37 + y / 53) % 7 == 0) ? 20 : 235;
        for (unsigned c = 0; c < 3; ++c)
          image.at(x, y, c) = std::uint8_t(v + ((s >> (8 * c)) & 15));
      }
    return image;
  }();
  return page;
}

void BM_ResizeBilinear(benchmark::State& state) {
  const Rgb8& page = a4_page();
  const auto side = std::uint32_t(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::resize::resize_bilinear(page, side, side));
}
BENCHMARK(BM_ResizeBilinear)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

// cv::resize of the page to a square of state.range(0) with the given interpolation.
void opencv_resize(benchmark::State& state, int interpolation) {
  const Rgb8& page = a4_page();
  const cv::Mat src(int(page.height()), int(page.width()), CV_8UC3,
                    const_cast<std::uint8_t*>(page.samples().data()));
  const int side = int(state.range(0));
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::Mat dst;
    cv::resize(src, dst, cv::Size(side, side), 0, 0, interpolation);
    benchmark::DoNotOptimize(dst.data);
  }
}

void BM_OpenCvResizeLinear(benchmark::State& state) {
  opencv_resize(state, cv::INTER_LINEAR);
}
BENCHMARK(BM_OpenCvResizeLinear)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

// OpenCV's area-averaging reduction, the closest of its filters to a tent that widens.
void BM_OpenCvResizeArea(benchmark::State& state) {
  opencv_resize(state, cv::INTER_AREA);
}
BENCHMARK(BM_OpenCvResizeArea)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

void BM_ResampleCatmullRomSegmentation(benchmark::State& state) {
  const Rgb8& page = a4_page();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tovana::resize::resample(page, 1131, 1600, tovana::resize::Filter::kCatmullRom));
}
BENCHMARK(BM_ResampleCatmullRomSegmentation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
