// Round trips through the runtime: what a spawned task, an async mutex hand-off and a blocking
// job cost.

#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace tovana::runtime {
namespace {

// Every benchmark builds its own Runtime from these options (four workers, two compute threads, up
// to four blocking threads), so all three compare under the same pool sizes.
RuntimeOptions bench_options() {
  RuntimeOptions o;
  o.worker_threads = 4;
  o.compute_threads = 2;
  o.max_blocking_threads = 4;
  return o;
}

Task<int> leaf(int v) { co_return v + 1; }

// Each spawned child is awaited before the next is spawned, so only one is in flight at a time;
// for n = 1000 the sum is 1 + 2 + ... + 1000 = 500500.
Task<long> spawn_and_await(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await spawn(leaf(i));
  co_return sum;
}

void BM_SpawnAndAwait(benchmark::State& state) {
  Runtime rt(bench_options());
  constexpr int kPerRun = 1000;
  // The Runtime is built before the loop, so thread start-up stays out of the timing; block_on
  // drives each run of 1000 spawns to completion.
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(spawn_and_await(kPerRun)));
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_SpawnAndAwait)->Unit(benchmark::kMicrosecond)->UseRealTime();

// m and counter refer into the frame of eight_tasks_one_mutex, and counter is only incremented
// while the guard holds the lock.
Task<> contend(AsyncMutex& m, long& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m.lock();
    ++counter;
    co_await yield_now();  // hold it across a suspension so the others queue up
  }
}

Task<long> eight_tasks_one_mutex(int rounds) {
  AsyncMutex m;
  long counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) hs.push_back(spawn(contend(m, counter, rounds)));
  // Awaiting every handle before co_return keeps m and counter alive while the contend tasks still
  // use them; the result is 8 × 250 = 2000.
  for (auto& h : hs) co_await h;
  co_return counter;
}

void BM_MutexHandOff8Tasks(benchmark::State& state) {
  Runtime rt(bench_options());
  constexpr int kRounds = 250;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(eight_tasks_one_mutex(kRounds)));
  state.SetItemsProcessed(state.iterations() * 8 * kRounds);
}
BENCHMARK(BM_MutexHandOff8Tasks)->Unit(benchmark::kMicrosecond)->UseRealTime();

Task<long> blocking_round_trips(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    // The lambda captures i by value; over 1000 jobs the sum is 0 + 1 + ... + 999 = 499500.
    auto job = [i] { return i; };
    sum += co_await blocking(job);
  }
  co_return sum;
}

void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  Runtime rt(bench_options());
  constexpr int kPerRun = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(blocking_round_trips(kPerRun)));
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_BlockingPoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tovana::runtime

BENCHMARK_MAIN();
