// The scheduler's time over a whole run: every work item started and completed, with jobs
// finishing in the order they started (the usual case) or in random order, and translations in
// page order or not. Reported per work item; the cost should stay flat as the run grows.

#include "pipeline/run/scheduler.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace tovana::pipeline {
namespace {

std::vector<scene::EntityId> page_ids(std::size_t n) {
  std::vector<scene::EntityId> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(scene::EntityId::create());
  return out;
}

// One whole run; answers the work items done.
std::uint64_t run(const std::vector<scene::EntityId>& pages, std::size_t width, bool in_order,
                  std::mt19937* shuffle) {
  Scheduler scheduler(pages, kAllStages, width, in_order);
  RunningCounts running{};
  std::deque<std::pair<scene::EntityId, Stage>> jobs;
  std::uint64_t done = 0;
  while (true) {
    while (auto job = scheduler.start_next(running)) {
      ++running[index_of(job->second)];
      jobs.push_back(*job);
    }
    if (jobs.empty()) break;
    std::size_t pick = 0;
    if (shuffle != nullptr) pick = (*shuffle)() % jobs.size();
    const auto job = jobs[pick];
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(pick));
    --running[index_of(job.second)];
    scheduler.complete_stage(job.first, job.second);
    ++done;
  }
  return done;
}

void BM_ScheduleRun(benchmark::State& state) {
  const auto pages = page_ids(static_cast<std::size_t>(state.range(0)));
  const std::size_t width = static_cast<std::size_t>(state.range(1));
  const bool in_order = state.range(2) != 0;
  const bool random_order = state.range(3) != 0;
  std::mt19937 shuffle(7);
  std::uint64_t items = 0;
  for (auto _ : state) {
    const std::uint64_t done = run(pages, width, in_order, random_order ? &shuffle : nullptr);
    benchmark::DoNotOptimize(done);
    items += done;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  // Seconds per work item (shown in the counter's own unit prefix, e.g. 150n).
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// pages, width, translate in order, random completion order
BENCHMARK(BM_ScheduleRun)
    ->ArgNames({"pages", "width", "in_order", "random"})
    ->Args({1000, 5, 0, 0})
    ->Args({10000, 5, 0, 0})
    ->Args({1000, 5, 1, 0})
    ->Args({10000, 5, 1, 0})
    ->Args({1000, 5, 0, 1})
    ->Args({10000, 5, 0, 1})
    ->Args({10000, 1, 0, 0})
    ->Args({10000, 16, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::pipeline

BENCHMARK_MAIN();
