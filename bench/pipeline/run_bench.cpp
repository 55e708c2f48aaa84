// Whole runs of 100 pages through every stage with processors that answer at once, over a real
// scene session in a temporary folder: what the engine itself costs per job, commits included.
// Beside it, in the same run, the commit of one patch through the run's commit step and the
// plain session commit of an equal patch, alternating, so that the two see the same disk.

#include "pipeline/pipeline.hpp"
#include "pipeline/run/execution.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/run/script.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"
#include "scene/session.hpp"
#include "scene/typed_edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tovana::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// Both benchmarks below build their runtime from these options: two worker threads, one compute
// thread and at most two blocking threads.
runtime::RuntimeOptions bench_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 2;
  return o;
}

// Sets one small mark on the page.
scene::Patch mark_patch(const scene::Snapshot& snapshot, const scene::EntityId& page,
                        std::uint32_t value) {
  // The edit starts from the given snapshot, so the patch it finishes is based on that snapshot;
  // SessionCommitter answers such a patch as superseded once the session has moved past it.
  scene::Edit edit = snapshot.edit();
  script::CheckOrder mark;
  mark.lines = value;
  // A refused mark throws instead of giving an empty patch, and finish().value() throws as well
  // when the edit cannot be finished; either one ends the benchmark with an exception.
  if (!edit.set(page, mark)) throw std::runtime_error("mark refused");
  return std::move(edit).finish().value();
}

// A stage processor that never skips and answers at once with a mark patch, so a run measures the
// engine and its commits and no real work.
class Instant : public stages::StageProcessor {
 public:
  explicit Instant(Stage stage) : stage_(stage) {}
  std::string_view model() const override { return stages::kModel; }
  tl::expected<bool, ErrorChain> skip(const stages::StageInput&) const override { return false; }
  // Each stage writes its own value, index_of(stage) + 1: the stage at index 0 writes 1 and the
  // next writes 2, so consecutive stages on a page change the mark.
  runtime::Task<stages::PatchResult> process(stages::StageInput input) const override {
    co_return mark_patch(input.snapshot, input.page,
                         static_cast<std::uint32_t>(index_of(stage_)) + 1);
  }

 private:
  Stage stage_;
};

// One Instant per stage in kAllStages, stored at that stage's index.
std::shared_ptr<const stages::Stages> instant_stages() {
  stages::Stages::Processors processors;
  for (Stage stage : kAllStages)
    processors[index_of(stage)] = std::make_shared<Instant>(stage);
  return std::make_shared<const stages::Stages>(processors);
}

// Commits onto the session, adding up the time its commits take.
class SessionCommitter : public Committer {
 public:
  explicit SessionCommitter(scene::Session& session) : session_(&session) {}
  runtime::Task<tl::expected<CommitAnswer, ErrorChain>> commit(scene::Patch patch) override {
    // A patch made from an older snapshot is answered as superseded with the current snapshot,
    // without committing, and the refusal adds nothing to spent.
    if (!patch.is_based_on(session_->snapshot())) {
      co_return CommitAnswer::superseded(session_->snapshot());
    }
    // Only the session's commit is timed, so spent can be subtracted from a run's wall time to
    // leave the engine's own cost.
    const auto start = Clock::now();
    auto done = co_await session_->commit(std::move(patch));
    spent += Clock::now() - start;
    if (!done) co_return tl::unexpected(ErrorChain(done.error()));
    co_return CommitAnswer::committed(done->snapshot);
  }

  // Time inside the session's commits.
  std::chrono::nanoseconds spent{0};

 private:
  scene::Session* session_;
};

// A run context whose concurrency is the benchmark's width argument and which never takes over a
// page.
class FixedWidth : public RunContext {
 public:
  explicit FixedWidth(std::size_t width) : width_(width) {}
  std::size_t concurrency() const override { return width_; }
  std::optional<double> take_over(const scene::EntityId&) override { return std::nullopt; }

 private:
  std::size_t width_;
};

// A fresh project on disk: a session in a temporary folder with the given number of 800 × 1200
// pages, all added in a single commit.
class Volume {
 public:
  Volume(runtime::Runtime& rt, std::size_t pages) {
    auto created = rt.block_on(scene::Session::create(dir_ / "project"));
    session.emplace(*std::move(created));
    scene::Edit edit = session->snapshot().edit();
    for (std::size_t i = 0; i < pages; ++i) {
      scene::Page page;
      page.width = 800;
      page.height = 1200;
      this->pages.push_back(edit.add_page(page, scene::Position::Last{}).value());
    }
    if (!rt.block_on(session->commit(std::move(edit).finish().value()))) {
      throw std::runtime_error("pages refused");
    }
  }

  // Declared before session, so the folder is made before the session is created in it and removed
  // only after the session is destroyed.
  storage::testing::TempDir dir_;
  std::optional<scene::Session> session;
  std::vector<scene::EntityId> pages;
};

void BM_HundredPageRun(benchmark::State& state) {
  runtime::Runtime rt(bench_runtime());
  // The one context is shared by every run the pipeline starts, since the factory hands out the
  // same pointer each time.
  auto context = std::make_shared<FixedWidth>(static_cast<std::size_t>(state.range(0)));
  Pipeline pipeline(instant_stages(), [context] { return std::shared_ptr<RunContext>(context); });
  std::uint64_t jobs = 0;
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds committing{0};
  for (auto _ : state) {
    // Building the 100-page project on disk is kept out of the benchmark's timing; the run's own
    // clock starts after it.
    state.PauseTiming();
    Volume project(rt, 100);
    SessionCommitter committer(*project.session);
    request::Request request{scope::Project(), request::Operation::Full()};
    state.ResumeTiming();
    const auto start = Clock::now();
    auto report =
        rt.block_on(pipeline.execute(project.session->snapshot(), std::move(request), committer));
    wall += Clock::now() - start;
    // A new committer is made each iteration, so spent holds only this run's commits.
    committing += committer.spent;
    // A full run over the 100 pages is expected to complete 400 jobs; any other count marks the
    // benchmark as failed.
    if (!report || report->completed != 400) state.SkipWithError("run failed");
    jobs += 400;
  }
  const double count = static_cast<double>(jobs);
  state.counters["jobs_per_s"] = count / std::chrono::duration<double>(wall).count();
  // Worked example: 400 jobs in 400 ms of wall time, 300 ms of it inside commits, give 1 ms per
  // job, 0.25 engine ms per job and 0.75 commit ms per job.
  state.counters["ms_per_job"] = std::chrono::duration<double, std::milli>(wall).count() / count;
  // What the run adds beyond the session's own commits.
  state.counters["engine_ms_per_job"] =
      std::chrono::duration<double, std::milli>(wall - committing).count() / count;
  state.counters["commit_ms"] =
      std::chrono::duration<double, std::milli>(committing).count() / count;
}

// One patch per iteration through each path, alternating, each into its own copy of the same
// project; manual time is the stage commit's.
void BM_StageCommitBesidePlainCommit(benchmark::State& state) {
  runtime::Runtime rt(bench_runtime());
  Volume project(rt, 100);
  Volume twin(rt, 100);
  SessionCommitter committer(*project.session);
  // The execution has its own project and committer and is restricted to the translation stage, so
  // commit_patch can be driven one page at a time.
  StageRunner runner(instant_stages());
  request::Request request{scope::Project(), request::Operation::Only(Stage::Translation)};
  auto execution =
      Execution::create(runner, project.session->snapshot(), std::move(request), committer, 1)
          .value();
  std::uint32_t value = 10;
  std::chrono::nanoseconds stage{0};
  std::chrono::nanoseconds plain{0};
  std::int64_t n = 0;
  for (auto _ : state) {
    // Pages are taken in turn, 0 to 99 and then from 0 again, with the same index in both
    // projects.
    const auto at = static_cast<std::size_t>(n) % 100;
    // The value rises every iteration, so each patch changes the mark from what the page already
    // holds.
    ++value;
    // The plain path: a patch from the twin's current snapshot, committed straight onto its
    // session.
    scene::Patch direct = mark_patch(twin.session->snapshot(), twin.pages[at], value);
    auto t0 = Clock::now();
    auto done = rt.block_on(twin.session->commit(std::move(direct)));
    auto t1 = Clock::now();
    if (!done) state.SkipWithError("plain commit failed");
    plain += t1 - t0;

    const scene::EntityId& page = project.pages[at];
    // The stage path: a patch from the execution's latest snapshot, so it is based on what the
    // execution last committed.
    scene::Patch output = mark_patch(execution.latest(), page, value);
    auto t2 = Clock::now();
    auto committed =
        rt.block_on(execution.commit_patch(page, Stage::Translation, std::move(output)));
    auto t3 = Clock::now();
    if (!committed || *committed != CommitOutcome::Committed) {
      state.SkipWithError("stage commit failed");
    }
    stage += t3 - t2;
    // Only the stage commit becomes the iteration's manual time; the plain commit is summed
    // separately for the counters.
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
    ++n;
  }
  const double count = static_cast<double>(n);
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plain).count() / count;
  state.counters["stage_us"] = std::chrono::duration<double, std::micro>(stage).count() / count;
  // Total stage time over total plain time: 60 µs against 40 µs gives 1.5.
  state.counters["ratio"] = static_cast<double>(stage.count()) / static_cast<double>(plain.count());
}

// Three runs each at widths 1 and 5, timed by the wall clock because the work is spread over the
// runtime's threads.
BENCHMARK(BM_HundredPageRun)
    ->ArgName("width")
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageCommitBesidePlainCommit)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovana::pipeline
