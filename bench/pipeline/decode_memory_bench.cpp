// The memory the image decoders take for hostile files: headers that claim far more than their
// data holds, a real PNG bomb, and a bomb cut short. Each case decodes once; the counters give the
// decoded output and the peak resident memory beyond it (the high-water mark is reset before each
// decoding through /proc/self/clear_refs, so the cases do not see each other's peaks). Every case
// but the cut bomb should keep within 64 MiB beyond its output. Run alone: the numbers are the
// process's own.

#include "pipeline/images/image_decode.hpp"
#include "renderer/frame/images.hpp"
#include "renderer/tests/hostile_images.hpp"

#include "../peak_memory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tovana::pipeline::images {
namespace {

namespace hostile = renderer::testing;

using bench::kMiB;

using bench::reset_peak;
using bench::status_bytes;

// Decodes `bytes` once per iteration with `decode`, which gives back the size of what it decoded
// (0 when it refused the file).
void measure(benchmark::State& state, const std::vector<std::uint8_t>& bytes,
             const std::function<std::size_t(const rasterizer::SharedBytes&)>& decode) {
  // The encoded bytes as the decoders are handed them, made before the peak is reset.
  const auto shared = rasterizer::SharedBytes::copy_of(bytes);
  double output = 0;
  double beyond = 0;
  for (auto _ : state) {
    if (!reset_peak()) {
      state.SkipWithError("the peak resident size cannot be reset here");
      return;
    }
    const double before = status_bytes("VmRSS");
    output = static_cast<double>(decode(shared));
    beyond = status_bytes("VmHWM") - before - output;
  }
  state.counters["input_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["output_MiB"] = output / kMiB;
  state.counters["peak_beyond_output_MiB"] = beyond / kMiB;
}

std::size_t pipeline_decode(const rasterizer::SharedBytes& bytes) {
  auto image = decode(bytes.span());
  if (!image) return 0;
  return std::visit([](const auto& i) { return i.samples().size() * sizeof(i.samples()[0]); },
                    *image);
}

std::size_t renderer_decode(const rasterizer::SharedBytes& bytes) {
  const auto blob = storage::BlobId::for_bytes(bytes.span());
  auto header = renderer::images::decode(blob, bytes, std::nullopt);
  if (!header) return 0;
  auto pixels =
      renderer::images::decode_pixels(blob, bytes, header->second->width, header->second->height);
  return pixels ? pixels->size() : 0;
}

const std::vector<std::uint8_t>& png_header() {
  static const auto bytes = hostile::png_claiming(16384, 16384, 16, PNG_COLOR_TYPE_RGBA);
  return bytes;
}
const std::vector<std::uint8_t>& png_bomb() {
  static const auto bytes = hostile::png_bomb(16384, 16384, 16, PNG_COLOR_TYPE_RGBA);
  return bytes;
}
// 256 MiB of RGBA8 rows, compressed only eightfold so that the first half of the file is still
// plausible: the decoders find out only when the data runs out. The pipeline's decoder then holds
// the rows it has decoded, about half the image; the renderer's, a row.
const std::vector<std::uint8_t>& png_bomb_cut() {
  static const auto bytes = [] {
    auto b = hostile::png_bomb(8192, 8192, 8, PNG_COLOR_TYPE_RGBA, Z_HUFFMAN_ONLY);
    b.resize(b.size() / 2);
    return b;
  }();
  return bytes;
}
const std::vector<std::uint8_t>& webp_header() {
  static const auto bytes = hostile::webp_claiming(16383, 16383);
  return bytes;
}
const std::vector<std::uint8_t>& jpeg_header() {
  static const auto bytes = hostile::jpeg_claiming(16000, 16000);
  return bytes;
}

void BM_PipelinePngHeader(benchmark::State& s) {
  measure(s, png_header(), pipeline_decode);
}
void BM_PipelinePngBomb(benchmark::State& s) {
  measure(s, png_bomb(), pipeline_decode);
}
void BM_PipelinePngBombCut(benchmark::State& s) {
  measure(s, png_bomb_cut(), pipeline_decode);
}
void BM_PipelineWebpHeader(benchmark::State& s) {
  measure(s, webp_header(), pipeline_decode);
}
void BM_PipelineJpegHeader(benchmark::State& s) {
  measure(s, jpeg_header(), pipeline_decode);
}
void BM_RendererPngHeader(benchmark::State& s) {
  measure(s, png_header(), renderer_decode);
}
void BM_RendererPngBomb(benchmark::State& s) {
  measure(s, png_bomb(), renderer_decode);
}
void BM_RendererPngBombCut(benchmark::State& s) {
  measure(s, png_bomb_cut(), renderer_decode);
}
void BM_RendererWebpHeader(benchmark::State& s) {
  measure(s, webp_header(), renderer_decode);
}
void BM_RendererJpegHeader(benchmark::State& s) {
  measure(s, jpeg_header(), renderer_decode);
}

BENCHMARK(BM_PipelinePngHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinePngBomb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinePngBombCut)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineWebpHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineJpegHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererPngHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererPngBomb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererPngBombCut)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererWebpHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererJpegHeader)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::pipeline::images
