// A job over 200 pages through all four stages, five stage jobs wide, with processors that answer
// at once: commits per second through the application's committer (rebase under the project
// lock, save, undo bookkeeping, canvas refresh) beside the run's bare session committer on an
// equal project in the same process. Meanwhile a user edits the project every few milliseconds:
// how long each edit waits for the project lock and takes in all, and how long a bare lock
// probe waits (what the committer's hold costs others).

#include "app/interface/channel.hpp"
#include "app/interface/registry.hpp"
#include "app/jobs/job_start.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/run/script.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"
#include "scene/session.hpp"
#include "storage/tests/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovana::app {
namespace {

using Clock = std::chrono::steady_clock;
using pipeline::Stage;
// Pages in the job's scope and in the bare run's twin. Each page passes all four stages, so one
// complete run makes kPages * 4 = 800 commits.
constexpr std::size_t kPages = 200;
// The concurrency that FixedWidth reports to every run, for both the application's pipeline and
// the bare one.
constexpr std::size_t kWidth = 5;

// The runtime has two workers, one compute thread and two blocking threads, so the job's commits,
// the processors and the user's edits all share a few threads.
runtime::RuntimeOptions bench_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 2;
  return o;
}

// Builds a patch against `snapshot` that sets a CheckOrder on `page`. Because the patch is based
// on that snapshot, a committer can tell whether the project moved on since. A refused set throws.
// A failing finish() throws through value().
scene::Patch mark_patch(const scene::Snapshot& snapshot, const scene::EntityId& page,
                        std::uint32_t lines, std::uint32_t boxes) {
  scene::Edit edit = snapshot.edit();
  pipeline::script::CheckOrder mark;
  mark.lines = lines;
  mark.boxes = boxes;
  if (!edit.set(page, mark)) throw std::runtime_error("mark refused");
  return std::move(edit).finish().value();
}

// A processor that never skips a page and answers at once. The patch it returns marks stage index
// + 1 in `lines`, so the stage at index 2 writes lines = 3 and boxes = 0.
class Instant : public pipeline::stages::StageProcessor {
 public:
  explicit Instant(Stage stage) : stage_(stage) {}
  std::string_view model() const override { return pipeline::stages::kModel; }
  tl::expected<bool, pipeline::ErrorChain> skip(
      const pipeline::stages::StageInput&) const override {
    return false;
  }
  runtime::Task<pipeline::stages::PatchResult> process(
      pipeline::stages::StageInput input) const override {
    co_return mark_patch(input.snapshot, input.page,
                         static_cast<std::uint32_t>(pipeline::index_of(stage_)) + 1, 0);
  }

 private:
  Stage stage_;
};

// One Instant per stage in kAllStages, each stored at its index_of slot, so the Stages object sees
// all four.
std::shared_ptr<const pipeline::stages::Stages> instant_stages() {
  pipeline::stages::Stages::Processors processors;
  for (Stage stage : pipeline::kAllStages)
    processors[pipeline::index_of(stage)] = std::make_shared<Instant>(stage);
  return std::make_shared<const pipeline::stages::Stages>(processors);
}

// Reports kWidth for concurrency. take_over always answers nullopt.
class FixedWidth : public pipeline::RunContext {
 public:
  std::size_t concurrency() const override { return kWidth; }
  std::optional<double> take_over(const scene::EntityId&) override { return std::nullopt; }
};

// The run's own committer: straight onto the session.
class BareCommitter : public pipeline::Committer {
 public:
  explicit BareCommitter(scene::Session& session) : session_(&session) {}
  runtime::Task<tl::expected<pipeline::CommitAnswer, pipeline::ErrorChain>> commit(
      scene::Patch patch) override {
    // A patch based on an older snapshot is not committed. The answer carries the current snapshot
    // instead, so the run can rebase and retry; this is the bare counterpart of the application's
    // rebase.
    if (!patch.is_based_on(session_->snapshot())) {
      co_return pipeline::CommitAnswer::superseded(session_->snapshot());
    }
    auto done = co_await session_->commit(std::move(patch));
    if (!done) co_return tl::unexpected(pipeline::ErrorChain(done.error()));
    co_return pipeline::CommitAnswer::committed(done->snapshot);
  }

 private:
  scene::Session* session_;
};

// Creates a session in `folder` and adds `count` pages of 800 x 1200 at the end, in one edit and
// one commit. The new ids are appended to `pages`, and any failure throws.
scene::Session volume(runtime::Runtime& rt, const std::filesystem::path& folder,
                      std::vector<scene::EntityId>& pages, std::size_t count = kPages) {
  auto created = rt.block_on(scene::Session::create(folder));
  if (!created) throw std::runtime_error("no project");
  scene::Edit edit = created->snapshot().edit();
  for (std::size_t i = 0; i < count; ++i) {
    scene::Page page;
    page.width = 800;
    page.height = 1200;
    pages.push_back(edit.add_page(page, scene::Position::Last{}).value());
  }
  if (!rt.block_on(created->commit(std::move(edit).finish().value()))) {
    throw std::runtime_error("pages refused");
  }
  return *std::move(created);
}

std::shared_ptr<AppHandle> application(runtime::Runtime& rt) {
  auto app = std::make_shared<AppHandle>(rt);
  // Registers the state objects that start_job and the project code look up through app->state().
  // The desktop is created without a folder, and the pipeline hands the single FixedWidth instance
  // to every run it starts.
  app->state().manage(std::make_shared<CurrentProject>());
  app->state().manage(std::make_shared<Processing>());
  app->state().manage(std::make_shared<CanvasChannel>());
  app->state().manage(std::make_shared<JobChannel>());
  app->state().manage(std::make_shared<ProjectChannel>());
  auto make =
      []() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>, desktop::Error>> {
    co_return desktop::Desktop::create(std::nullopt);
  };
  auto desktop = rt.block_on(make());
  if (!desktop) throw std::runtime_error("no canvas");
  app->state().manage(*desktop);
  auto context = std::make_shared<FixedWidth>();
  app->state().manage(std::make_shared<pipeline::Pipeline>(
      instant_stages(), [context] { return std::shared_ptr<pipeline::RunContext>(context); }));
  return app;
}

// One user edit: the wait for the project lock and the whole edit, commit and save included.
runtime::Task<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> user_edit(
    std::shared_ptr<CurrentProject> current, scene::EntityId page, std::uint32_t value) {
  // The clock starts before the lock is awaited. `first` is therefore the wait alone, and `second`
  // covers the wait, the commit and record_commit.
  const auto start = Clock::now();
  auto guard = co_await current->lock();
  const auto locked = Clock::now();
  Project* project = guard.project().value();
  auto done = co_await project->commit(mark_patch(project->snapshot(), page, 0, value));
  if (!done) throw std::runtime_error("user edit refused");
  project->record_commit(*done);
  co_return std::pair(locked - start, Clock::now() - start);
}

runtime::Task<std::chrono::nanoseconds> lock_probe(std::shared_ptr<CurrentProject> current) {
  const auto start = Clock::now();
  // The guard is dropped when the coroutine ends, so the probe measures only how long others hold
  // the lock.
  auto guard = co_await current->lock();
  co_return Clock::now() - start;
}

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_JobBesideBareRun(benchmark::State& state) {
  runtime::Runtime rt(bench_runtime());
  std::shared_ptr<AppHandle> app = application(rt);
  auto current = app->state().get<CurrentProject>();
  auto processing = app->state().get<Processing>();
  std::chrono::nanoseconds job_wall{0}, bare_wall{0};
  std::vector<std::chrono::nanoseconds> waits, edits, probes;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    // Setup is untimed. Each iteration gets a new temporary folder, a twin with kPages pages and a
    // project with kPages + 1 pages.
    state.PauseTiming();
    storage::testing::TempDir dir;
    std::vector<scene::EntityId> pages, twin_pages;
    scene::Session twin = volume(rt, dir / "twin", twin_pages);
    {
      // One page more, outside the job, for the user to edit.
      Project project(volume(rt, dir / "project", pages, kPages + 1), "bench");
      project.set_active_page(std::nullopt);
      // Between iterations nothing holds the project lock, so try_lock is expected to succeed.
      // Emplacing the project makes it the current project that the job and the edits use.
      auto guard = current->try_lock();
      guard->slot().emplace(std::move(project));
    }
    pipeline::Pipeline bare(instant_stages(), [] {
      return std::shared_ptr<pipeline::RunContext>(std::make_shared<FixedWidth>());
    });
    state.ResumeTiming();

    // The bare run comes first and finishes before the job starts. The two are timed one after the
    // other, not side by side.
    auto start = Clock::now();
    BareCommitter committer(twin);
    pipeline::request::Request request{pipeline::scope::Project(),
                                       pipeline::request::Operation::Full()};
    auto report = rt.block_on(bare.execute(twin.snapshot(), std::move(request), committer));
    bare_wall += Clock::now() - start;
    // A failed bare run marks the benchmark as errored, but the job still runs in this iteration.
    if (!report || report->completed != kPages * 4) state.SkipWithError("bare run failed");

    start = Clock::now();
    // Only the first kPages ids go into the job's scope. pages.back(), the extra 201st page, stays
    // free for the user's edits.
    std::vector<scene::EntityId> scope(pages.begin(), pages.begin() + kPages);
    JobStart job{pipeline::scope::Pages(std::move(scope)), pipeline::request::Operation::Full()};
    auto id = rt.block_on(start_job(app, std::move(job)));
    if (!id) {
      state.SkipWithError("job did not start");
      break;
    }
    std::uint32_t value = 0;
    // Each turn while the job is still known to Processing makes one edit, one probe and a 2 ms
    // sleep. The number of samples therefore grows with how long the job takes.
    while (processing->job(*id)) {
      ++value;
      auto edit = rt.block_on(user_edit(current, pages.back(), value));
      waits.push_back(edit.first);
      edits.push_back(edit.second);
      probes.push_back(rt.block_on(lock_probe(current)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    job_wall += Clock::now() - start;
    ++runs;

    // Unloading the project is paused, so closing it counts against neither wall time.
    state.PauseTiming();
    {
      auto guard = current->try_lock();
      guard->slot().reset();
    }
    state.ResumeTiming();
  }
  // Both rates assume every run completed all kPages * 4 commits. With the two iterations that
  // makes 2 * 200 * 4 = 1600 commits for each rate.
  const double commits = static_cast<double>(runs * kPages * 4);
  state.counters["job_commits_per_s"] = commits / std::chrono::duration<double>(job_wall).count();
  state.counters["bare_commits_per_s"] = commits / std::chrono::duration<double>(bare_wall).count();
  auto summary = [&state](const char* name, std::vector<std::chrono::nanoseconds> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::chrono::nanoseconds sum{0};
    for (auto v : values)
      sum += v;
    state.counters[std::string(name) + "_mean_ms"] = ms(sum) / static_cast<double>(values.size());
    // The p95 index is size * 95 / 100. With 40 samples that is index 38. With 10 samples it is
    // index 9, which is the maximum.
    state.counters[std::string(name) + "_p95_ms"] = ms(values[values.size() * 95 / 100]);
    state.counters[std::string(name) + "_max_ms"] = ms(values.back());
  };
  summary("lock_probe", probes);
  summary("edit_lock_wait", waits);
  summary("edit", edits);
}

// Two iterations, each with new projects. The lock and edit counters pool the samples from both
// iterations.
BENCHMARK(BM_JobBesideBareRun)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovana::app

BENCHMARK_MAIN();
