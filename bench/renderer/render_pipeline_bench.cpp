// Rendering a 2000 x 3000 page with a page image and 30 lettered balloons: first (a new renderer
// each pass: font system, page image, worker pool and nodes all made afresh), cold (the node cache
// emptied before each pass, every node built again; the font system, the decoded page image in
// the image cache and the worker pool stay as the first render left them), warm (everything
// reused, nothing built), after an edit of one balloon's text (that balloon's node alone
// rebuilt), and after a change elsewhere in the project (the frame relabelled). The peak resident
// size of the process is reported at the end.

#include "renderer/frame/render_pipeline.hpp"
#include "renderer/frame/update.hpp"
#include "runtime/runtime.hpp"
#include "scene/codec.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"
#include "storage/blobs.hpp"
#include "storage/lock.hpp"

#include "lettered_book.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tovana;
using namespace tovana::renderer;
using namespace tovana::bench_book;

constexpr int kEdits = 32;

struct Setup {
  Setup() : rt(options()) {
    base = std::make_unique<scene::Snapshot>(book.at(*book.state, 1));
    // Builds the font system and loads the page image once, outside the timings.
    frame = std::make_unique<Frame>(render_once(*base));
  }
  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.compute_threads = 2;
    o.max_blocking_threads = 2;
    return o;
  }
  Frame render_once(const scene::Snapshot& snapshot) {
    auto made = rt.block_on(
        render(renderer, snapshot, book.page, scene::LanguageTag::create("en").value()));
    if (!made) {
      std::fprintf(stderr, "render failed: %s\n", made.error().text().c_str());
      std::abort();
    }
    return *std::move(made);
  }

  Book book;
  runtime::Runtime rt;
  Renderer renderer = Renderer::with_typesetting(TypesettingConfig{},
                                                 Fonts::with_set(FontSet::builtin(), std::nullopt));
  std::unique_ptr<scene::Snapshot> base;
  std::unique_ptr<Frame> frame;
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, const Frame& frame) {
  state.counters["reused"] = static_cast<double>(frame->statistics.reused);
  state.counters["built"] = static_cast<double>(frame->statistics.built);
}

void BM_RenderFirst(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    Renderer fresh = Renderer::with_typesetting(TypesettingConfig{},
                                                Fonts::with_set(FontSet::builtin(), std::nullopt));
    auto made = s.rt.block_on(
        render(fresh, *s.base, s.book.page, scene::LanguageTag::create("en").value()));
    if (!made) std::abort();
    report(state, *made);
  }
}

void BM_RenderCold(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.renderer.discard_retained_nodes();
    state.ResumeTiming();
    Frame frame = s.render_once(*s.base);
    report(state, frame);
  }
}

void BM_RenderWarm(benchmark::State& state) {
  Setup& s = setup();
  s.render_once(*s.base);
  for (auto _ : state) {
    Frame frame = s.render_once(*s.base);
    report(state, frame);
  }
}

void BM_UpdateAfterOneBalloonEdit(benchmark::State& state) {
  Setup& s = setup();
  s.render_once(*s.base);
  // Each pass edits the first balloon to a text not rendered before.
  std::vector<scene::Snapshot> edited;
  for (int i = 0; i < kEdits; ++i) {
    scene::State next = *s.book.state;
    next.set_entity_component(
            s.book.layers[0], scene::ComponentKey::create(scene::Translation::kKey).value(),
            rec(scene::Translation{
                {"Edited " + std::to_string(i) + ": " + speech(0), scene::Origin::user()},
                std::nullopt}))
        .value();
    edited.push_back(s.book.at(next, 2));
  }
  scene::Change change{storage::Revision(1), storage::Revision(2)};
  change.components.push_back({scene::ComponentKey::create(scene::Translation::kKey).value(),
                               scene::ComponentOwner::for_entity(s.book.layers[0]),
                               scene::ComponentChangeKind::Updated});
  std::size_t next = 0;
  for (auto _ : state) {
    auto frame = s.rt.block_on(update(s.renderer, *s.frame, edited[next++ % kEdits], change));
    if (!frame) std::abort();
    report(state, *frame);
  }
}

void BM_UpdateAfterUnrelatedChange(benchmark::State& state) {
  Setup& s = setup();
  const scene::Snapshot later = s.book.at(*s.book.state, 2);
  scene::Change change{storage::Revision(1), storage::Revision(2)};
  change.components.push_back({scene::ComponentKey::create(scene::Geometry::kKey).value(),
                               scene::ComponentOwner::for_entity(s.book.elsewhere),
                               scene::ComponentChangeKind::Inserted});
  for (auto _ : state) {
    auto frame = s.rt.block_on(update(s.renderer, *s.frame, later, change));
    if (!frame) std::abort();
    report(state, *frame);
  }
}

void BM_PeakMemory(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const MemoryReport memory = setup().renderer.memory();
  state.counters["image_cache_mib"] = static_cast<double>(memory.image_bytes) / (1024.0 * 1024.0);
  state.counters["nodes"] = static_cast<double>(memory.nodes);
}

BENCHMARK(BM_RenderFirst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RenderCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RenderWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAfterOneBalloonEdit)->Unit(benchmark::kMillisecond)->Iterations(kEdits);
BENCHMARK(BM_UpdateAfterUnrelatedChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeakMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
