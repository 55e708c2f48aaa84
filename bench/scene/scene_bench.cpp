// Typed reads of component records: a read that the record's cache answers against a cold read
// (schema check, parse, validation and the reference check) of a record just loaded from storage.

#include "scene/codec.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace tovana::scene {
namespace {

// Both the Typography and the Geometry records carry this generated origin, so both go through the
// same reference check on decode.
Origin lettering_origin() {
  return Origin::generated(
      Generation{ProducerId::create("dev.tovana.pipeline.inpainting").value(), "model-a", {}});
}

Typography typography() {
  Typography t;
  t.origin = lettering_origin();
  t.preferred_font = "Comic Neue";
  t.font_weight = 700;
  t.font_style = FontStyle::Normal;
  t.size = 28;
  t.color = Rgba{0, 0, 0, 255};
  t.stroke_color = Rgba{255, 255, 255, 255};
  t.stroke_width = 3;
  t.alignment = TextAlignment::Center;
  t.writing_mode = WritingMode::Horizontal;
  t.line_height = 1.2f;
  return t;
}

// x steps by 0.25 and y cycles through 97 values of (i % 97) × 1.5; for i = 100 the point is (25,
// 4.5), and 10,000 points give a large payload.
Geometry geometry(int points) {
  Geometry g;
  g.origin = lettering_origin();
  for (int i = 0; i < points; ++i)
    g.points.push_back({i * 0.25, (i % 97) * 1.5});
  return g;
}

// A record as a loaded project holds it: the bytes of an encoded value and an empty cache.
template <class T>
ComponentRecord loaded(const ComponentRecord& encoded) {
  // Round-tripping through the stored form keeps the encoded bytes but not the cache, so the next
  // decode has to parse and validate.
  return ComponentRecord::from_stored(encoded.to_stored()).value();
}

template <class T>
void cached_decode(benchmark::State& state, const T& value) {
  // The same record is decoded every iteration, so after the first one the decode is answered from
  // the record's cache.
  ComponentRecord record = codec::encode(value, ReferenceContext::accept_all()).value();
  for (auto _ : state) {
    auto decoded = codec::decode<T>(record, ReferenceContext::accept_all());
    benchmark::DoNotOptimize(decoded);
  }
}

template <class T>
void cold_decode(benchmark::State& state, const T& value) {
  ComponentRecord encoded = codec::encode(value, ReferenceContext::accept_all()).value();
  // Records are refilled in batches of 256 with the timer paused, so every timed decode gets a
  // record not decoded before; next starts at kBatch so the first iteration fills the batch.
  constexpr std::size_t kBatch = 256;
  std::vector<ComponentRecord> fresh;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      fresh.clear();
      for (std::size_t i = 0; i < kBatch; ++i)
        fresh.push_back(loaded<T>(encoded));
      next = 0;
      state.ResumeTiming();
    }
    auto decoded = codec::decode<T>(fresh[next++], ReferenceContext::accept_all());
    benchmark::DoNotOptimize(decoded);
  }
  // Counts the encoded payload once per decode, so the rate is in payload bytes parsed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.payload().size()));
}

void BM_TypographyCached(benchmark::State& state) {
  cached_decode(state, typography());
}
void BM_TypographyCold(benchmark::State& state) {
  cold_decode(state, typography());
}
void BM_Geometry10kCached(benchmark::State& state) {
  cached_decode(state, geometry(10'000));
}
void BM_Geometry10kCold(benchmark::State& state) {
  cold_decode(state, geometry(10'000));
}

BENCHMARK(BM_TypographyCached);
BENCHMARK(BM_TypographyCold);
BENCHMARK(BM_Geometry10kCached);
BENCHMARK(BM_Geometry10kCold);

}  // namespace
}  // namespace tovana::scene

BENCHMARK_MAIN();
