// The row shares of an 800 x 100,000 strip: panels of noisy art between white gutters.
#include "webtoon/cutting.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t kW = 800;
constexpr std::uint32_t kH = 100000;

const std::vector<std::uint8_t>& strip() {
  // Built on the first call and shared by both benchmarks, so the 240,000,000-byte strip is made
  // once.
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(std::size_t{kW} * kH * 3, 255);
    std::uint32_t s = 7;
    for (std::uint32_t y = 0; y < kH; ++y) {
      // The first 200 of every 3000 rows stay white, as in rows 0–199 and 3000–3199, which gives
      // 34 gutters over the strip.
      if (y % 3000 < 200) continue;  // gutter
      std::uint8_t* row = p.data() + std::size_t{y} * kW * 3;
      for (std::uint32_t i = 0; i < kW * 3; ++i) {
        // A linear congruential step. Only its top byte becomes a channel value, so each art row
        // is noise.
        s = s * 1664525u + 1013904223u;
        row[i] = std::uint8_t(s >> 24);
      }
    }
    return p;
  }();
  return pixels;
}

void BM_RowShares(benchmark::State& state) {
  const auto& pixels = strip();
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::webtoon::row_shares(pixels, kW, 3));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels.size()));
}
BENCHMARK(BM_RowShares)->Unit(benchmark::kMillisecond);

void BM_Pieces(benchmark::State& state) {
  // The shares are computed once, outside the loop. The callback always answers an empty span
  // list, so the timing covers pieces alone.
  const auto shares = tovana::webtoon::row_shares(strip(), kW, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(tovana::webtoon::pieces(kW, shares, [](std::uint64_t, std::uint64_t) {
      return std::vector<tovana::webtoon::Span>{};
    }));
}
BENCHMARK(BM_Pieces)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
