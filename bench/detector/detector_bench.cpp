// Where the time of one page goes: converting and stretching it to the two squares, building the
// input tensors, and the two inferences. The models are the test models: "bench" runs three
// strided convolutions over the square, "fixed" answers constants (the cost of a run alone).
// Inference is the time of Model::detect less that of its tensor.

#include "detector/detector.hpp"
#include "detector/tensor.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tovana::detector {
namespace {

constexpr std::uint32_t kPageWidth = 2480;
constexpr std::uint32_t kPageHeight = 3508;

// Paper with dark strokes and some grey tone, so the resize sees varied pixels.
const resize::Rgb8& page() {
  static const resize::Rgb8 image = [] {
    resize::Rgb8 p(kPageWidth, kPageHeight);
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kPageHeight; ++y) {
      for (std::uint32_t x = 0; x < kPageWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        const bool stroke = ((x / 7 + y / 11) % 23) == 0;
        const std::uint8_t v = stroke ? 20 : static_cast<std::uint8_t>(200 + (state >> 27));
        for (unsigned c = 0; c < 3; ++c)
          p.at(x, y, c) = static_cast<std::uint8_t>(v - c * 3);
      }
    }
    return p;
  }();
  return image;
}

const Squares& squares() {
  static const Squares s = Squares::of(page());
  return s;
}

const Detector& detector(const std::string& folder) {
  static std::map<std::string, std::unique_ptr<Detector>> loaded;
  auto& slot = loaded[folder];
  if (!slot) {
    const auto path = std::filesystem::path(TOVANA_DETECTOR_TEST_MODELS) / folder / "detector.onnx";
    auto d = Detector::load(path);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      std::abort();
    }
    slot = std::make_unique<Detector>(std::move(*d));
  }
  return *slot;
}

void BM_Squares(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Squares::of(page()));
}
BENCHMARK(BM_Squares)->Unit(benchmark::kMillisecond);

void BM_SquaresFromRgba(benchmark::State& state) {
  resize::Image<std::uint8_t, 4> rgba(kPageWidth, kPageHeight);
  const auto& rgb = page().samples();
  for (std::size_t p = 0; p < std::size_t{kPageWidth} * kPageHeight; ++p) {
    for (unsigned c = 0; c < 3; ++c)
      rgba.samples()[p * 4 + c] = rgb[p * 3 + c];
    rgba.samples()[p * 4 + 3] = 255;
  }
  const resize::AnyImage any(std::move(rgba));
  for (auto _ : state)
    benchmark::DoNotOptimize(Squares::of(any));
}
BENCHMARK(BM_SquaresFromRgba)->Unit(benchmark::kMillisecond);

const resize::Rgb8& square_of(std::int64_t size) {
  return size == kGeneralSize ? squares().general : squares().comic;
}

void BM_ImageTensor(benchmark::State& state) {
  const resize::Rgb8& square = square_of(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(image_tensor(square));
}
BENCHMARK(BM_ImageTensor)->Arg(kGeneralSize)->Arg(kComicSize)->Unit(benchmark::kMillisecond);

void BM_OpenCvBlobFromImage(benchmark::State& state) {
  const resize::Rgb8& square = square_of(state.range(0));
  const int s = static_cast<int>(state.range(0));
  cv::setNumThreads(1);
  const cv::Mat mat(s, s, CV_8UC3, const_cast<std::uint8_t*>(square.samples().data()));
  for (auto _ : state) {
    cv::Mat blob = cv::dnn::blobFromImage(mat, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false);
    benchmark::DoNotOptimize(blob.data);
  }
}
BENCHMARK(BM_OpenCvBlobFromImage)
    ->Arg(kGeneralSize)
    ->Arg(kComicSize)
    ->Unit(benchmark::kMillisecond);

// Model::detect of the general (1280) or comic (640) model of a folder: tensor and inference.
void model_detect(benchmark::State& state, const std::string& folder) {
  const bool general = state.range(0) == kGeneralSize;
  const Detector& d = detector(folder);
  const Model& model = general ? d.general() : d.comic();
  const resize::Rgb8& square = square_of(state.range(0));
  for (auto _ : state) {
    auto found = model.detect(square, kPageWidth, kPageHeight);
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
void BM_ModelDetectBench(benchmark::State& state) {
  model_detect(state, "bench");
}
void BM_ModelDetectFixed(benchmark::State& state) {
  model_detect(state, "fixed");
}
BENCHMARK(BM_ModelDetectBench)->Arg(kGeneralSize)->Arg(kComicSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelDetectFixed)->Arg(kGeneralSize)->Arg(kComicSize)->Unit(benchmark::kMillisecond);

// The whole call on the page: squares, both tensors, both inferences, the merge.
void detect(benchmark::State& state, const std::string& folder) {
  const Detector& d = detector(folder);
  for (auto _ : state) {
    auto found = d.detect(page());
    if (!found) state.SkipWithError(found.error().text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
void BM_DetectBench(benchmark::State& state) {
  detect(state, "bench");
}
void BM_DetectFixed(benchmark::State& state) {
  detect(state, "fixed");
}
BENCHMARK(BM_DetectBench)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFixed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::detector

BENCHMARK_MAIN();
