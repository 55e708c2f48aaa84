// The request limiter under load: how long an uncontended admission takes, and how fast 500
// waiting calls get through the five slots, with and without a share of them cancelled while
// they wait.

#include "cloud/limiter.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tovana::cloud::Limiter;
using tovana::cloud::Permit;
using tovana::runtime::JoinHandle;
using tovana::runtime::Runtime;
using tovana::runtime::Task;

tovana::runtime::RuntimeOptions options() {
  tovana::runtime::RuntimeOptions o;
  o.worker_threads = 4;
  o.compute_threads = 1;
  o.max_blocking_threads = 1;
  return o;
}

Task<> admit_many(std::shared_ptr<Limiter> limiter, int n) {
  for (int i = 0; i < n; ++i) {
    Permit permit = co_await limiter->acquire();
  }
}

// One task acquiring and dropping a free permit: the cost of admission without waiting.
void BM_UncontendedAcquire(benchmark::State& state) {
  Runtime rt(options());
  auto limiter = Limiter::create();
  constexpr int kBatch = 1000;
  for (auto _ : state)
    rt.block_on(admit_many(limiter, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UncontendedAcquire)->Unit(benchmark::kMicrosecond);

Task<> one_call(std::shared_ptr<Limiter> limiter, std::shared_ptr<std::atomic<int>> started,
                std::shared_ptr<std::atomic<int>> done) {
  ++*started;
  Permit permit = co_await limiter->acquire();
  co_await tovana::runtime::yield_now();  // hold the slot across a suspension, like a request
  ++*done;
}

// 500 calls contend for the five slots; every `cancel_every`-th one is cancelled as it waits.
void BM_FiveHundredWaiters(benchmark::State& state) {
  const int cancel_every = static_cast<int>(state.range(0));
  Runtime rt(options());
  auto limiter = Limiter::create();
  constexpr int kWaiters = 500;
  for (auto _ : state) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    // Keep every slot taken while the waiters queue up, so that they all wait.
    std::vector<Permit> held;
    for (int i = 0; i < 5; ++i)
      held.push_back(*limiter->try_acquire());
    std::vector<JoinHandle<void>> calls;
    calls.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i)
      calls.push_back(rt.spawn(one_call(limiter, started, done)));
    // Cancel only calls that are waiting (a task cancelled before its first step is another
    // matter, the runtime's).
    while (started->load() < kWaiters)
      std::this_thread::yield();
    if (cancel_every > 0) {
      for (int i = 0; i < kWaiters; i += cancel_every)
        calls[i].cancel();
    }
    held.clear();
    for (auto& c : calls)
      (void)c.wait();
    benchmark::DoNotOptimize(done->load());
  }
  state.SetItemsProcessed(state.iterations() * kWaiters);
}
BENCHMARK(BM_FiveHundredWaiters)->Arg(0)->Arg(10)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
