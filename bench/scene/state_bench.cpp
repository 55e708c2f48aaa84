// The scene state at project size: 300 pages of 60 entities. Copying a State (what every edit and
// snapshot does) against deep copies of the standard containers holding the same entity-to-page
// index; the first write after a copy, which copies one page; the checkpoint's encode, cold and
// after a one-page edit, each beside a copy of the same bytes; and its decode plus validation,
// the scene's share of opening a project, also for one page of very many siblings. Peak resident
// memory is reported as a counter. The decodes of many text groups or relations print their cost
// per item against that of 500 in the same run.

#include "project_fixture.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace tovana::scene {
namespace {

// Freed memory stays with the process, as in an application whose heap has grown to its working
// size: the figures are then those of the encoder, the decoder and the copy, not of the first
// touch of pages fresh from the system, which on a virtual machine can cost more than all of them.
// (Run an older build of this program with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:
// glibc.malloc.trim_threshold=1073741824 to compare.)
const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

using bench::build_project;
using bench::kEntitiesPerPage;
using bench::key;
using bench::kPages;
using bench::Project;
using bench::rec;

const Project& project() {
  static const Project built = build_project(storage::DocumentId::create());
  return built;
}

void report_peak_memory(benchmark::State& bench) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  bench.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_StateCopy(benchmark::State& bench) {
  const State& base = project().state;
  for (auto _ : bench) {
    State copy = base;
    benchmark::DoNotOptimize(copy);
  }
  report_peak_memory(bench);
}
BENCHMARK(BM_StateCopy);

// The yardsticks: the same entity-to-page index in the standard containers, deep-copied.
void BM_StdMapIndexCopy(benchmark::State& bench) {
  std::map<EntityId, EntityId> index;
  for (std::size_t i = 0; i < project().entities.size(); ++i) {
    index.emplace(project().entities[i], project().pages[i / (kEntitiesPerPage - 1)]);
  }
  for (auto _ : bench) {
    auto copy = index;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StdMapIndexCopy);

void BM_StdUnorderedMapIndexCopy(benchmark::State& bench) {
  std::unordered_map<EntityId, EntityId> index;
  for (std::size_t i = 0; i < project().entities.size(); ++i) {
    index.emplace(project().entities[i], project().pages[i / (kEntitiesPerPage - 1)]);
  }
  for (auto _ : bench) {
    auto copy = index;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StdUnorderedMapIndexCopy);

// A copy and its first change: one component of one entity, which copies that entity's page and
// the paths to it.
void BM_StateCopyAndFirstWrite(benchmark::State& bench) {
  const Project& p = project();
  const ComponentRecord hidden = rec(Visibility{Origin::user(), false, 1});
  const ComponentKey visibility = key(Visibility::kKey);
  std::size_t i = 0;
  for (auto _ : bench) {
    State copy = p.state;
    auto replaced =
        copy.set_entity_component(p.entities[i++ % p.entities.size()], visibility, hidden);
    benchmark::DoNotOptimize(replaced);
  }
  report_peak_memory(bench);
}
BENCHMARK(BM_StateCopyAndFirstWrite);

// The yardstick of the encodings: the same bytes copied into a new buffer, as any encoder that
// hands out a buffer of its own must at least do. Timed between the encodings, outside the timer,
// and reported beside them as memcpy_ms with the ratio x_memcpy.
class CopyYardstick {
 public:
  using Clock = std::chrono::steady_clock;

  void copy(const std::vector<std::uint8_t>& bytes) {
    const auto start = Clock::now();
    std::vector<std::uint8_t> copied(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(copied.data());
    copying_ += Clock::now() - start;
  }
  template <class F>
  auto encode(F&& f) {
    const auto start = Clock::now();
    auto encoded = f();
    encoding_ += Clock::now() - start;
    return encoded;
  }
  void report(benchmark::State& bench) const {
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
    bench.counters["memcpy_ms"] = std::chrono::duration<double, std::milli>(copying_).count() / n;
    bench.counters["x_memcpy"] = std::chrono::duration<double>(encoding_).count() /
                                 std::max(std::chrono::duration<double>(copying_).count(), 1e-12);
  }

 private:
  Clock::duration copying_{}, encoding_{};
};

// The project with every page's checkpoint record already kept, as after the first save.
const State& encoded_once() {
  static const State& state = [&]() -> const State& {
    (void)encode_scene(project().state);
    return project().state;
  }();
  return state;
}

// Nothing kept from an earlier checkpoint: every page is a fresh copy.
void BM_CheckpointEncodeCold(benchmark::State& bench) {
  const Project& p = project();
  CopyYardstick yardstick;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto fresh = std::make_unique<State>(p.state);
    for (const EntityId& page : p.pages)
      (void)fresh->page_mut(page);
    bench.ResumeTiming();
    auto encoded = yardstick.encode([&] { return encode_scene(*fresh); });
    bench.PauseTiming();
    yardstick.copy(encoded);
    bytes = encoded.size();
    fresh.reset();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
  bench.counters["checkpoint_bytes"] = static_cast<double>(bytes);
  yardstick.report(bench);
  report_peak_memory(bench);
}
BENCHMARK(BM_CheckpointEncodeCold)->Unit(benchmark::kMillisecond);

// The checkpoint of a commit that changed one component of one entity: one page is encoded, the
// other 299 are copied from the last checkpoint.
void BM_CheckpointEncodeAfterOnePageEdit(benchmark::State& bench) {
  const Project& p = project();
  const State& base = encoded_once();
  const ComponentRecord hidden = rec(Visibility{Origin::user(), false, 1});
  const ComponentKey visibility = key(Visibility::kKey);
  CopyYardstick yardstick;
  std::size_t bytes = 0, i = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto edited = std::make_unique<State>(base);
    (void)edited->set_entity_component(p.entities[i++ % p.entities.size()], visibility, hidden);
    bench.ResumeTiming();
    auto encoded = yardstick.encode([&] { return encode_scene(*edited); });
    bench.PauseTiming();
    yardstick.copy(encoded);
    bytes = encoded.size();
    edited.reset();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
  yardstick.report(bench);
  report_peak_memory(bench);
}
BENCHMARK(BM_CheckpointEncodeAfterOnePageEdit)->Unit(benchmark::kMillisecond);

// Decode, build and validate, as opening a project does. Records come fresh from the bytes, the
// repeated ones as one record each (as the loader shares equal stored records), so validation
// decodes each distinct record cold once.
void decode_and_validate(benchmark::State& bench, const State& state) {
  const std::vector<std::uint8_t> bytes = encode_scene(state);
  for (auto _ : bench) {
    auto loaded = decode_scene(state.project(), storage::Revision(1), bytes);
    if (!loaded) bench.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes.size()));
  report_peak_memory(bench);
}

void BM_CheckpointDecodeAndValidate(benchmark::State& bench) {
  decode_and_validate(bench, project().state);
}
BENCHMARK(BM_CheckpointDecodeAndValidate)->Unit(benchmark::kMillisecond);

// The same with every outline another record: 17,700 of them to build and validate.
void BM_CheckpointDecodeAndValidateDistinctOutlines(benchmark::State& bench) {
  static const Project distinct = build_project(storage::DocumentId::create(), true);
  decode_and_validate(bench, distinct.state);
}
BENCHMARK(BM_CheckpointDecodeAndValidateDistinctOutlines)->Unit(benchmark::kMillisecond);

// One page whose root holds n children: a hostile or merely large checkpoint, decoded and
// validated. The time per sibling must not grow with n.
std::vector<std::uint8_t> one_page_of_siblings(std::size_t n) {
  State state = State::empty(ProjectId(storage::DocumentId::create()));
  const ComponentRecord origin = rec(EntityOrigin{Origin::user()});
  ComponentList root;
  root.put(key(Page::kKey), rec(Page{"1", 1600, 2400}));
  root.put(key(EntityOrigin::kKey), origin);
  const EntityId page = EntityId::create();
  (void)state.insert_page(page, 0, std::move(root));
  for (std::size_t i = 0; i < n; ++i) {
    ComponentList components;
    components.put(key(EntityOrigin::kKey), origin);
    (void)state.insert_entity(page, EntityId::create(), page, i, std::move(components));
  }
  return encode_scene(state);
}

void BM_SiblingsDecodeAndValidate(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const std::vector<std::uint8_t> bytes = one_page_of_siblings(n);
  const ProjectId project(storage::DocumentId::create());
  for (auto _ : bench) {
    auto loaded = decode_scene(project, storage::Revision(1), bytes);
    if (!loaded) bench.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
}
BENCHMARK(BM_SiblingsDecodeAndValidate)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

// One page whose root holds n text groups, each for another language.
std::vector<std::uint8_t> one_page_of_text_groups(std::size_t n) {
  State state = State::empty(ProjectId(storage::DocumentId::create()));
  const ComponentRecord origin = rec(EntityOrigin{Origin::user()});
  const ComponentRecord group = rec(Group{Origin::user(), "g"});
  ComponentList root;
  root.put(key(Page::kKey), rec(Page{"1", 1600, 2400}));
  root.put(key(EntityOrigin::kKey), origin);
  const EntityId page = EntityId::create();
  (void)state.insert_page(page, 0, std::move(root));
  for (std::size_t i = 0; i < n; ++i) {
    ComponentList components;
    components.put(key(EntityOrigin::kKey), origin);
    components.put(key(Group::kKey), group);
    const std::string language = fmt::format("x{}", 100000 + i);
    components.put(key(TextGroup::kKey), rec(TextGroup{LanguageTag::create(language).value()}));
    (void)state.insert_entity(page, EntityId::create(), page, i, std::move(components));
  }
  return encode_scene(state);
}

// The yardstick of the decodes of n items: the same decode of 500 items, repeated for as many
// items, timed outside the timer in the same run. x_per_item_500 is the cost of an item against
// its cost among 500, which stays at 1 while the decode is linear in the count.
class SmallDecodeYardstick {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSmall = 500;

  SmallDecodeYardstick(std::vector<std::uint8_t> small, std::size_t n)
      : small_(std::move(small)), rounds_(std::max<std::size_t>(n / kSmall, 1)), n_(n) {}

  // Decodes `bytes` (n items) under the benchmark's timer, and the small input outside it.
  void decode(benchmark::State& bench, std::span<const std::uint8_t> bytes) {
    const auto start = Clock::now();
    auto loaded = decode_scene(project_, storage::Revision(1), bytes);
    if (!loaded) bench.SkipWithError(loaded.error().message().c_str());
    benchmark::DoNotOptimize(loaded);
    loaded = Result<State>(make_unexpected(Error::invalid("dropped")));
    large_ += Clock::now() - start;
    bench.PauseTiming();
    const auto small_start = Clock::now();
    for (std::size_t i = 0; i < rounds_; ++i) {
      auto small = decode_scene(project_, storage::Revision(1), small_);
      benchmark::DoNotOptimize(small);
    }
    small_time_ += Clock::now() - small_start;
    bench.ResumeTiming();
  }
  void report(benchmark::State& bench) const {
    const double per_item = std::chrono::duration<double>(large_).count() / static_cast<double>(n_);
    const double per_small_item = std::chrono::duration<double>(small_time_).count() /
                                  static_cast<double>(rounds_ * kSmall);
    bench.counters["x_per_item_500"] = per_item / std::max(per_small_item, 1e-15);
  }

 private:
  const ProjectId project_{storage::DocumentId::create()};
  std::vector<std::uint8_t> small_;
  std::size_t rounds_;
  std::size_t n_;
  Clock::duration large_{}, small_time_{};
};

void BM_TextGroupsDecodeAndValidate(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const std::vector<std::uint8_t> bytes = one_page_of_text_groups(n);
  SmallDecodeYardstick yardstick(one_page_of_text_groups(SmallDecodeYardstick::kSmall), n);
  for (auto _ : bench)
    yardstick.decode(bench, bytes);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
  yardstick.report(bench);
}
BENCHMARK(BM_TextGroupsDecodeAndValidate)
    ->Arg(500)
    ->Arg(64'000)
    ->Unit(benchmark::kMillisecond);

// n relations between the same two entities, stored from the highest id down: any order loads.
std::vector<std::uint8_t> relations_in_descending_order(std::size_t n) {
  State state = State::empty(ProjectId(storage::DocumentId::create()));
  const ComponentRecord origin = rec(EntityOrigin{Origin::user()});
  ComponentList root;
  root.put(key(Page::kKey), rec(Page{"1", 1600, 2400}));
  root.put(key(EntityOrigin::kKey), origin);
  const EntityId page = EntityId::create(), child = EntityId::create();
  (void)state.insert_page(page, 0, std::move(root));
  ComponentList components;
  components.put(key(EntityOrigin::kKey), origin);
  (void)state.insert_entity(page, child, page, 0, std::move(components));
  const RelationKind kind = RelationKind::create("dev.example.link").value();
  for (std::size_t i = 0; i < n; ++i)
    (void)state.insert_relation(RelationId::create(), Relation{Origin::user(), kind, page, child});
  StoredState stored = state.to_checkpoint();
  std::reverse(stored.relations.begin(), stored.relations.end());
  base::Writer w;
  stored.write(w);
  return w.take();
}

void BM_DescendingRelationsDecodeAndValidate(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const std::vector<std::uint8_t> bytes = relations_in_descending_order(n);
  SmallDecodeYardstick yardstick(relations_in_descending_order(SmallDecodeYardstick::kSmall), n);
  for (auto _ : bench)
    yardstick.decode(bench, bytes);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
  yardstick.report(bench);
}
BENCHMARK(BM_DescendingRelationsDecodeAndValidate)
    ->Arg(500)
    ->Arg(64'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::scene

BENCHMARK_MAIN();
