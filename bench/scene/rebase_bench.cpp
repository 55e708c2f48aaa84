// Rebasing a pipeline-sized patch on a 300-page project of 60 entities a page: 200 operations on
// one page (100 new regions under the page root, each then given an outline), re-targeted onto a
// newer State in which the user changed another page. Beside it the same-base shortcut, a stale
// patch refused by its first observation, and re-applying the 200 operations alone, which is
// what a rebase costs beyond the observations and the new id.

#include "project_fixture.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/patch.hpp"
#include "scene/state.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tovana::scene {
namespace {

using bench::key;
using bench::kPages;
using bench::rec;
constexpr std::size_t kNewRegions = 100;

struct Fixture {
  std::shared_ptr<const State> base;
  // The base with a user edit on page 0, one revision on.
  std::shared_ptr<const State> newer;
  // The base with a change on the patch's own page.
  std::shared_ptr<const State> stale;
  std::optional<Patch> patch;
};

const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    bench::Project project = bench::build_project(storage::DocumentId::create());
    const std::vector<EntityId>& pages = project.pages;
    State state = std::move(project.state);
    state.set_revision(storage::Revision(10));
    f.base = std::make_shared<const State>(state);

    const EntityId page = pages[kPages / 2];
    const std::vector<EntityId> children = state.child_ids(page).value();
    std::vector<Observation> observations = {
        Observation::Page{page, state.page(page).value()->version()},
        Observation::Children{page, children}};
    std::vector<Operation> operations;
    State result = state;
    StoredComponents region_components;
    region_components.push_back(
        {key(EntityOrigin::kKey), rec(EntityOrigin{Origin::user()}).to_stored()});
    for (std::size_t i = 0; i < kNewRegions; ++i) {
      const EntityId region = EntityId::create();
      const std::uint32_t at = static_cast<std::uint32_t>(children.size() + i);
      operations.push_back(Operation::InsertEntity{page, region, page, at, region_components});
      const float x = static_cast<float>(i);
      operations.push_back(Operation::SetComponent{
          ComponentOwner::for_entity(region), key(Geometry::kKey), std::nullopt,
          rec(Geometry::rectangle(x, x, x + 40, x + 80)).to_stored()});
    }
    for (const Operation& op : operations) {
      if (!op.apply(result)) std::abort();
    }
    auto patch = Patch::create(f.base, std::move(result), std::move(observations),
                               std::move(operations), {}, "Pipeline detection for page 151");
    if (!patch) std::abort();
    f.patch = *std::move(patch);

    State newer = state;
    (void)newer.set_entity_component(pages[0], key(Visibility::kKey), rec(Visibility{}));
    newer.set_revision(storage::Revision(11));
    f.newer = std::make_shared<const State>(std::move(newer));

    State stale = state;
    (void)stale.set_entity_component(page, key(Visibility::kKey), rec(Visibility{}));
    stale.set_revision(storage::Revision(11));
    f.stale = std::make_shared<const State>(std::move(stale));
    if (f.patch->operations().size() != 2 * kNewRegions) std::abort();
    return f;
  }();
  return built;
}

void BM_RebaseOntoNewerState(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    auto rebased = f.patch->rebase_on(f.newer);
    if (!rebased) bench.SkipWithError("rebase failed");
    benchmark::DoNotOptimize(rebased);
  }
  bench.counters["operations"] = static_cast<double>(f.patch->operations().size());
}
BENCHMARK(BM_RebaseOntoNewerState)->Unit(benchmark::kMicrosecond);

void BM_ApplyOperationsOnly(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    auto applied = apply_operations(*f.newer, f.patch->operations());
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_ApplyOperationsOnly)->Unit(benchmark::kMicrosecond);

void BM_RebaseOntoItsBase(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    auto same = f.patch->rebase_on(f.base);
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_RebaseOntoItsBase)->Unit(benchmark::kMicrosecond);

void BM_RebaseStalePatch(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    auto refused = f.patch->rebase_on(f.stale);
    if (refused) bench.SkipWithError("a stale patch was rebased");
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_RebaseStalePatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovana::scene

BENCHMARK_MAIN();
