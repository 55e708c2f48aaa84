// How long a superseded preparation holds the show lock after a newer show_page arrives: the time
// from the newer request to the moment it has the lock and asks for its own frame.
//
// - BM_SupersedeRender: the real renderer on a 2000 x 3000 page with a page image and 30 lettered
//   balloons, its node cache emptied before each pass so that the superseded render is a cold one
//   (tens of milliseconds). Beside it, BM_ColdRender: the same render run to its end, which is how
//   long the newer request would wait if the older one were not dropped. The older render can
//   only be dropped at a suspension, and its first one comes after the page's plan has been
//   compiled on the rendering task, so that stretch is what the newer request waits for.
// - BM_SupersedeTiles: a stand-in render that works in tiles of a given size on the compute pool,
//   suspending between tiles, to show that the superseded one gives the lock up within one tile.

#include "desktop/desktop.hpp"
#include "renderer/fonts/fonts.hpp"
#include "renderer/fonts/fontset.hpp"
#include "renderer/frame/render_pipeline.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_pool.hpp"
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

#include "../renderer/lettered_book.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tovana;
using Clock = std::chrono::steady_clock;
using FrameResult = expected<renderer::Frame, renderer::Error>;

using namespace tovana::bench_book;

// Counts the renders asked for and when each was asked for, around another source (or, with
// none, answering with an empty frame after `tiles` tiles of `tile` work on the compute pool).
class WatchedSource final : public desktop::FrameSource {
 public:
  WatchedSource(std::shared_ptr<desktop::FrameSource> inner, int tiles,
                std::chrono::microseconds tile)
      : inner_(std::move(inner)), tiles_(tiles), tile_(tile) {}

  runtime::Task<FrameResult> render(const scene::Snapshot& snapshot, scene::EntityId page,
                                    scene::LanguageTag language) override {
    return watched(snapshot, page, std::move(language));
  }
  runtime::Task<FrameResult> update(renderer::Frame previous, const scene::Snapshot& snapshot,
                                    const scene::Change& change) override {
    return inner_->update(std::move(previous), snapshot, change);
  }
  void discard_retained_nodes() override {
    if (inner_) inner_->discard_retained_nodes();
  }
  renderer::MemoryReport memory() const override {
    return inner_ ? inner_->memory() : renderer::MemoryReport{};
  }

  runtime::Task<> calls_made(std::size_t n) {
    for (;;) {
      auto woken = made_.notified();
      if (calls_.load() >= n) co_return;
      co_await woken;
    }
  }
  Clock::time_point asked_at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return asked_.at(index);
  }
  std::size_t calls() const { return calls_.load(); }

  // Spins for `d` of processor time, standing for one tile of rendering.
  static void work_for(std::chrono::microseconds d) {
    const auto until = Clock::now() + d;
    std::uint64_t x = 1;
    while (Clock::now() < until) {
      for (int i = 0; i < 64; ++i)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
      benchmark::DoNotOptimize(x);
    }
  }

 private:
  runtime::Task<FrameResult> watched(const scene::Snapshot& snapshot, scene::EntityId page,
                                     scene::LanguageTag language) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(Clock::now());
    }
    calls_.fetch_add(1);
    made_.notify_all();
    if (inner_) {
      FrameResult frame = co_await inner_->render(snapshot, page, std::move(language));
      co_return frame;
    }
    const std::chrono::microseconds tile = tile_;
    auto job = [tile] { work_for(tile); };
    for (int i = 0; i < tiles_; ++i)
      co_await runtime::compute(job);
    co_return make_unexpected(renderer::Error::invalid_input("a stand-in render has no frame"));
  }

  std::shared_ptr<desktop::FrameSource> inner_;
  int tiles_;
  std::chrono::microseconds tile_;
  std::mutex mutex_;
  std::vector<Clock::time_point> asked_;
  std::atomic<std::size_t> calls_{0};
  runtime::Notify made_;
};

runtime::RuntimeOptions options() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 2;
  o.max_blocking_threads = 2;
  return o;
}

renderer::Renderer make_renderer() {
  return renderer::Renderer::with_typesetting(
      renderer::TypesettingConfig{},
      renderer::Fonts::with_set(renderer::FontSet::builtin(), std::nullopt));
}

// Shows `older`, and once its render has begun, `newer`; returns the time from the newer request
// to the newer render's start. Both show the same page at different revisions.
runtime::Task<double> supersede(desktop::Desktop& desktop, WatchedSource& source,
                                const scene::Snapshot& older, const scene::Snapshot& newer,
                                const scene::EntityId& page) {
  const std::size_t before = source.calls();
  auto first = runtime::spawn(desktop.show_page(older, page));
  co_await source.calls_made(before + 1);
  const Clock::time_point asked = Clock::now();
  auto second = runtime::spawn(desktop.show_page(newer, page));
  co_await source.calls_made(before + 2);
  const double seconds = std::chrono::duration<double>(source.asked_at(before + 1) - asked).count();
  auto superseded = co_await first;
  auto shown = co_await second;
  if (!superseded || *superseded || !shown) {
    std::fprintf(stderr, "the superseding show did not go as planned\n");
    std::abort();
  }
  co_return seconds;
}

void BM_SupersedeRender(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const renderer::Renderer renderer = make_renderer();
  auto source = std::make_shared<WatchedSource>(desktop::renderer_source(renderer), 0,
                                                std::chrono::microseconds(0));
  desktop::Desktop desktop(renderer, source, nullptr);
  // The font system and the decoded page image, once, outside the timings.
  const scene::Snapshot warm = book.at(1);
  if (!rt.block_on(desktop.show_page(warm, book.page)).value_or(false)) std::abort();
  std::uint64_t revision = 2;
  for (auto _ : state) {
    renderer.discard_retained_nodes();
    const scene::Snapshot older = book.at(revision++);
    const scene::Snapshot newer = book.at(revision++);
    state.SetIterationTime(rt.block_on(supersede(desktop, *source, older, newer, book.page)));
  }
}
BENCHMARK(BM_SupersedeRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ColdRender(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const renderer::Renderer renderer = make_renderer();
  const scene::Snapshot snapshot = book.at(1);
  const scene::LanguageTag en = scene::LanguageTag::create("en").value();
  if (!rt.block_on(renderer::render(renderer, snapshot, book.page, en))) std::abort();
  for (auto _ : state) {
    renderer.discard_retained_nodes();
    const auto start = Clock::now();
    auto frame = rt.block_on(renderer::render(renderer, snapshot, book.page, en));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!frame) std::abort();
  }
}
BENCHMARK(BM_ColdRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Arg: one tile's work in microseconds; the stand-in render has 10,000 of them.
void BM_SupersedeTiles(benchmark::State& state) {
  Book book;
  runtime::Runtime rt(options());
  const std::chrono::microseconds tile(state.range(0));
  auto source = std::make_shared<WatchedSource>(nullptr, 10'000, tile);
  desktop::Desktop desktop(make_renderer(), source, nullptr);
  // The newer show's render is the older one's kind too; it is superseded in turn by the next
  // pass's request, so only the first render of each pass is measured.
  std::uint64_t revision = 1;
  for (auto _ : state) {
    const scene::Snapshot older = book.at(revision++);
    const scene::Snapshot newer = book.at(revision++);
    const std::size_t before = source->calls();
    auto pass = [&]() -> runtime::Task<double> {
      auto first = runtime::spawn(desktop.show_page(older, book.page));
      co_await source->calls_made(before + 1);
      const Clock::time_point asked = Clock::now();
      auto second = runtime::spawn(desktop.show_page(newer, book.page));
      co_await source->calls_made(before + 2);
      const double seconds =
          std::chrono::duration<double>(source->asked_at(before + 1) - asked).count();
      auto superseded = co_await first;
      co_await desktop.clear();  // supersedes the second, whose tiles would run on
      auto dropped = co_await second;
      if (!superseded || *superseded || !dropped || *dropped) std::abort();
      co_return seconds;
    };
    state.SetIterationTime(rt.block_on(pass()));
  }
  state.counters["tile_us"] = static_cast<double>(tile.count());
}
BENCHMARK(BM_SupersedeTiles)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
