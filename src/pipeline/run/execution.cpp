/*
 * Drives one pipeline run from set-up to report. create builds the schedule through RunSetup. run
 * then loops: it starts every job the scheduler allows as a child task, waits on a channel for one
 * completion and hands it to apply_completion. That step commits the output, retries superseded
 * work, skips refused, overpriced or failing pages with marks, or records the run's error. Commits
 * always rebase on latest_, the newest snapshot the committer returned, so each job's patch lands
 * on the outputs before it. After a run error no new job starts, but outputs still arriving are
 * committed.
 */
#include "pipeline/run/execution.hpp"

#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "pipeline/run/blocked.hpp"
#include "pipeline/run/over.hpp"
#include "runtime/join.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"
#include "scene/edit.hpp"
#include "scene/typed_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovana::pipeline {

namespace trace = runtime::trace;
using scene::EntityId;

namespace {

bool holds(const std::vector<EntityId>& pages, const EntityId& page) {
  // A linear search; the lists hold only the pages skipped in this run.
  return std::find(pages.begin(), pages.end(), page) != pages.end();
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start);
}

// Whether what one of the patch's observations saw has changed on the snapshot. One that is gone
// (a removed entity) is no conflict: the output cannot be made again.
bool observation_conflict(const scene::Patch& patch, const scene::Snapshot& snapshot) {
  // Only a PatchConflict counts; any other error from check, such as a missing entity, is not
  // treated as a conflict, so commit_patch reports the rebase error instead.
  const scene::State& state = snapshot.state();
  return std::any_of(patch.observations().begin(), patch.observations().end(),
                     [&state](const scene::Observation& seen) {
                       auto checked = seen.check(state);
                       return !checked && checked.error().is<scene::Error::PatchConflict>();
                     });
}

// One job on a task of its own; its completion joins the run's queue.
runtime::Task<> run_job(StageRunner runner, StageJob job,
                        runtime::mpsc::Sender<StageCompletion> completions) {
  StageCompletion completion = co_await runner.run(std::move(job));
  completions.try_send(std::move(completion));
}

// Cancels the jobs still running when the run's task goes away before they end. The jobs are
// children of the run's task, so its frames (and the run lock the caller holds) stay until the
// cancelled jobs are gone: none of them goes on calling the service or writing the stage context
// after the run has ended.
class JobSet {
 public:
  JobSet() = default;
  JobSet(const JobSet&) = delete;
  JobSet& operator=(const JobSet&) = delete;
  // Cancelling on destruction ties every job's lifetime to the run's coroutine frame.
  ~JobSet() {
    for (const auto& job : jobs_)
      job.cancel();
  }
  void add(runtime::JoinHandle<void> job) {
    // Finished handles are dropped first, so the vector holds only jobs that may still run instead
    // of one entry per job ever started.
    std::erase_if(jobs_, [](const auto& j) { return j.is_finished(); });
    jobs_.push_back(std::move(job));
  }

 private:
  std::vector<runtime::JoinHandle<void>> jobs_;
};

}  // namespace

tl::expected<Execution, PipelineError> Execution::create(const StageRunner& runner,
                                                         scene::Snapshot snapshot,
                                                         request::Request request,
                                                         Committer& committer, std::size_t width,
                                                         InstalledContext context) {
  // A set-up failure is returned as the PipelineError that RunSetup gives.
  RunSetup setup = TRY(RunSetup::create(snapshot, request, width));
  return Execution(runner, committer, std::move(snapshot), std::move(request), std::move(setup),
                   std::move(context));
}

// The runner and the committer are kept by pointer and must outlive the Execution. The model
// string is made shared once, so every job input refers to the same copy.
Execution::Execution(const StageRunner& runner, Committer& committer, scene::Snapshot snapshot,
                     request::Request request, RunSetup setup, InstalledContext context)
    : runner_(&runner),
      committer_(&committer),
      context_(std::move(context)),
      started_(setup.started),
      base_revision_(setup.base_revision),
      stages_(std::move(setup.stages)),
      scope_(std::move(setup.scope)),
      target_language_(std::move(setup.target_language)),
      scheduler_(std::move(setup.scheduler)),
      includes_ocr_(setup.includes_ocr),
      retouch_(std::move(request.retouch)),
      script_(std::move(request.script)),
      model_(request.model ? std::make_shared<const std::string>(*request.model) : nullptr),
      stop_(std::move(request.stop)),
      progress_(std::move(request.progress)),
      latest_(std::move(snapshot)) {}

// ---- Scheduling bookkeeping ----

std::optional<StageJob> Execution::take_ready_job() {
  // Once the run is stopped or has failed, no further job is handed out.
  if (stop_.stopped() || run_error_) return std::nullopt;
  // The scheduler sees how many jobs of each stage are running. The chosen stage's count rises
  // here and falls in run when its completion arrives.
  auto next = scheduler_.start_next(running_);
  if (!next) return std::nullopt;
  const auto [page, stage] = *next;
  ++running_[index_of(stage)];

  // One cache per page is shared by all of that page's jobs. It is dropped when the page finishes
  // or is skipped.
  std::shared_ptr<images::ImageCache>& cache = page_caches_[page];
  if (!cache) cache = std::make_shared<images::ImageCache>();
  stages::StageInput input(latest_, page, cache, target_language_);
  input.entities = scope_.entities;
  // The region of the scope applies only to the page it belongs to.
  if (scope_.region && scope_.region->first == page) input.region = scope_.region->second;
  // The retouch request reaches only the inpainting job of its own page.
  if (retouch_ && stage == Stage::Inpainting && retouch_->page == page) input.retouch = retouch_;
  input.model = model_;
  input.reads = includes_ocr_;
  if (script_) input = std::move(input).with_script(script_);
  return StageJob(std::move(input), stop_, progress_, stage);
}

bool Execution::mark_complete(const EntityId& page, Stage stage) {
  // finished is true when the page has no stage left. The work item is counted either way, and
  // finalize compares that count with the total.
  const bool finished = scheduler_.complete_stage(page, stage);
  if (finished) {
    page_caches_.erase(page);
    progress::emit(progress_, progress::PageFinished{page});
  }
  ++completed_;
  return finished;
}

void Execution::skip_rest(const EntityId& page) {
  // The skipped items are counted as completed, so finalize's count still matches the total when
  // pages are skipped.
  const auto [count, finished] = scheduler_.skip_page(page);
  completed_ += count;
  page_caches_.erase(page);
  if (finished) progress::emit(progress_, progress::PageFinished{page});
}

// ---- Commits ----

runtime::Task<tl::expected<CommitOutcome, PipelineError>> Execution::commit_patch(
    EntityId page, Stage stage, scene::Patch patch) {
  // The patch was made against an older snapshot, so it is moved onto the newest one before
  // anything else.
  auto rebased = patch.rebase_on(latest_);
  // What the output was made of changed under a user edit that reached the latest snapshot
  // through another job's commit: the same supersession the committer answers when the edit
  // lands first, so the stage runs again on the page.
  if (!rebased && observation_conflict(patch, latest_)) co_return CommitOutcome::Superseded;
  tl::expected<void, scene::Error> checked;
  if (rebased) checked = rebased->validate_on(latest_);
  // Any other rebase failure, or a rebased patch that does not validate on latest_, becomes a run
  // error of this stage.
  if (!rebased || !checked) {
    ErrorChain cause(rebased ? checked.error() : rebased.error());
    co_return tl::unexpected(PipelineError(
        std::move(cause).context("failed to rebase stage output onto the latest scene"), stage));
  }
  scene::Patch labelled =
      rebased->with_label(fmt::format("Pipeline {} for page {}", name(stage), page.to_string()));
  // The stop check comes after validation and before the commit, so a stopped run stores nothing
  // more and the caller records nothing.
  if (stop_.stopped()) co_return CommitOutcome::Stopped;

  auto answer = co_await committer_->commit(std::move(labelled));
  if (!answer) {
    co_return tl::unexpected(
        PipelineError(std::move(answer).error().context(fmt::format(
                          "failed to commit {} output for page {}", name(stage), page.to_string())),
                      stage));
  }
  // The committer's snapshot is checked against the previous latest_ before it replaces it, so
  // later rebases build on a checked state.
  auto valid = validate_commit(latest_, answer->snapshot);
  if (!valid) co_return tl::unexpected(PipelineError(std::move(valid).error(), stage));
  latest_ = std::move(answer->snapshot);
  // Any answer other than Committed means a user edit superseded the output.
  co_return answer->kind == CommitAnswer::Kind::Committed ? CommitOutcome::Committed
                                                          : CommitOutcome::Superseded;
}

template <class Write>
runtime::Task<tl::expected<void, PipelineError>> Execution::commit_mark(EntityId page, Stage stage,
                                                                        Write write) {
  // The marks are the user's to clear, so they are written as the user's and not as a stage's.
  scene::Edit edit = latest_.edit();
  // If the writer fails, finish is never called and its error goes on as the patch error.
  auto written = write(edit);
  tl::expected<scene::Patch, scene::Error> patch =
      written ? std::move(edit).finish() : tl::unexpected(written.error());
  if (!patch) co_return tl::unexpected(PipelineError(ErrorChain(patch.error()), stage));
  // Marks go through commit_patch, so they are rebased, validated and stop-checked like stage
  // output.
  auto committed = co_await commit_patch(page, stage, *std::move(patch));
  if (!committed) co_return tl::unexpected(std::move(committed).error());
  co_return tl::expected<void, PipelineError>();
}

// ---- Completions ----

runtime::Task<tl::expected<Report, PipelineError>> Execution::run() {
  // Every job gets a copy of the sender, and all completions reach this one receiver.
  auto channel = runtime::mpsc::channel<StageCompletion>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  JobSet jobs;
  runtime::Runtime& rt = *runtime::Runtime::current();
  // Jobs are spawned as children of this task, which is what lets JobSet cancel them if the run's
  // task goes away.
  runtime::detail::TaskRoot& self = co_await runtime::detail::this_task();
  std::size_t in_flight = 0;
  for (;;) {
    // All free slots are filled before waiting, so one completion can open several new jobs at
    // once.
    for (;;) {
      std::optional<StageJob> job = take_ready_job();
      if (!job) break;
      jobs.add(rt.spawn_child(run_job(*runner_, *std::move(job), tx), self));
      ++in_flight;
    }
    // Nothing is running and nothing is ready, so the run has ended, whether it completed, stopped
    // or failed.
    if (in_flight == 0) break;
    std::optional<StageCompletion> completion = co_await rx.recv();
    if (!completion) break;
    --in_flight;
    std::size_t& running = running_[index_of(completion->stage)];
    // Kept from going below zero, since the count is unsigned.
    if (running > 0) --running;
    // After a stop, completions are still received so that in_flight reaches zero, but their
    // outcomes are dropped.
    if (stop_.stopped()) continue;
    // After a run error, output still arriving is committed on a best-effort basis, and its
    // failures are only traced.
    if (run_error_) {
      co_await keep_completion(*std::move(completion));
      continue;
    }
    auto applied = co_await apply_completion(*std::move(completion));
    if (!applied) run_error_ = std::move(applied).error();
  }
  co_return finalize();
}

runtime::Task<> Execution::keep_completion(StageCompletion completion) {
  const std::string page = completion.page.to_string();
  if (!completion.outcome) {
    trace::warn(
        "stage failed after the run failed",
        {{"page", page}, {"stage", completion.stage}, {"error", completion.outcome.error()}});
    co_return;
  }
  auto* output = std::get_if<outcome::Output>(&*completion.outcome);
  // An Unchanged or Stopped outcome has nothing to store.
  if (!output) co_return;
  trace::info("stage output kept after the run failed",
              {{"page", page},
               {"stage", completion.stage},
               {"operations", output->patch.operations().size()}});
  auto committed =
      co_await commit_patch(completion.page, completion.stage, std::move(output->patch));
  if (!committed) {
    trace::warn("stage output lost after the run failed",
                {{"page", page}, {"stage", completion.stage}, {"error", committed.error()}});
  }
}

runtime::Task<tl::expected<void, PipelineError>> Execution::apply_completion(
    StageCompletion completion) {
  const EntityId page = completion.page;
  const Stage stage = completion.stage;
  if (!completion.outcome) {
    PipelineError error = std::move(completion.outcome).error();
    // The classifiers are tried in order: refusal, then price, then a passing fault, then credits.
    // A chain that holds both a refusal and a passing fault is therefore handled as a refusal.
    if (auto refusal = error.refusal()) {
      co_return co_await skip_blocked(page, stage, std::move(refusal->first), refusal->second);
    }
    if (auto price = error.price()) {
      // skip_over does not count the failed stage itself, so it is counted here first.
      mark_complete(page, stage);
      co_return co_await skip_over(page, stage, price->first, price->second);
    }
    if (error.passing()) co_return skip_failed(page, stage, std::move(error));
    if (error.credits()) {
      // The page's remaining stages are skipped and the scheduler is closed, so no new page
      // starts. Jobs already handed out still finish. Only the first credits error is kept, and
      // finalize returns it.
      trace::warn("out of credits; the pages charged go on, no new page starts",
                  {{"page", page.to_string()}, {"stage", stage}, {"error", error}});
      mark_complete(page, stage);
      skip_rest(page);
      scheduler_.close();
      if (!credits_error_) credits_error_ = std::move(error);
      co_return tl::expected<void, PipelineError>();
    }
    co_return tl::unexpected(std::move(error));
  }

  // Any successful job resets the count of consecutive failures that skip_failed limits.
  failures_in_a_row_ = 0;
  StageOutcome outcome = *std::move(completion.outcome);
  if (std::holds_alternative<outcome::Unchanged>(outcome)) {
    mark_complete(page, stage);
    progress::emit(progress_, progress::StageUnchanged{stage, page});
    co_return tl::expected<void, PipelineError>();
  }
  // A stopped job is not counted complete; finalize does not compare counts once the run is
  // stopped.
  if (std::holds_alternative<outcome::Stopped>(outcome)) {
    co_return tl::expected<void, PipelineError>();
  }
  scene::Patch patch = std::get<outcome::Output>(std::move(outcome)).patch;
  co_return co_await apply_output(std::move(completion), std::move(patch));
}

runtime::Task<tl::expected<void, PipelineError>> Execution::apply_output(StageCompletion completion,
                                                                         scene::Patch patch) {
  const EntityId page = completion.page;
  const Stage stage = completion.stage;
  trace::info(
      "stage output",
      {{"page", page.to_string()}, {"stage", stage}, {"operations", patch.operations().size()}});
  auto committed = co_await commit_patch(page, stage, std::move(patch));
  if (!committed) co_return tl::unexpected(std::move(committed).error());
  // Stopped before the commit: nothing was stored and the stage is left uncounted.
  if (*committed == CommitOutcome::Stopped) co_return tl::expected<void, PipelineError>();

  if (*committed == CommitOutcome::Superseded) {
    // A rescheduled stage is not counted here; it is counted once, when its rerun completes.
    if (retry(page, stage)) co_return tl::expected<void, PipelineError>();
    // Given up: nothing of the job was stored, so it ends as a job that changed nothing, and a
    // mark it would have cleared stays.
    mark_complete(page, stage);
    progress::emit(progress_, progress::StageUnchanged{stage, page});
  } else {
    mark_complete(page, stage);
    progress::StageDone done{completion.model, completion.elapsed, page, stage};
    progress::emit(progress_, done);
    // A stored reading or translation clears the page's over-allowance mark, whatever its kind.
    if (stage == Stage::Ocr || stage == Stage::Translation) {
      auto any = [](const over::OverAllowance&) { return true; };
      co_return co_await clear_over(page, stage, any);
    }
  }
  // After detection, the context may report a price for the page. In that case the page is skipped
  // and marked over the allowance as a page.
  if (stage == Stage::Detection && context_) {
    std::shared_ptr<RunContext> context = context_();
    std::optional<double> price = context ? context->take_over(page) : std::nullopt;
    if (price) co_return co_await skip_over(page, Stage::Detection, *price, true);
    // Within the allowance now: the page's price from an earlier run no longer holds. The price
    // of a reading or a translation is not the page's, and stays for those stages to clear.
    if (*committed == CommitOutcome::Committed) {
      // Only a mark priced as "page" is cleared here.
      auto priced_page = [](const over::OverAllowance& mark) { return mark.what == "page"; };
      co_return co_await clear_over(page, stage, priced_page);
    }
  }
  co_return tl::expected<void, PipelineError>();
}

runtime::Task<tl::expected<void, PipelineError>> Execution::clear_over(
    EntityId page, Stage stage, bool (*clears)(const over::OverAllowance& mark)) {
  // Reading the component can fail; that error ends the step as a run error of this stage.
  auto mark = latest_.component<over::OverAllowance>(page);
  if (!mark) co_return tl::unexpected(PipelineError(ErrorChain(mark.error()), stage));
  // When there is no mark, or the predicate keeps it, nothing is committed.
  if (!*mark || !clears(**mark)) co_return tl::expected<void, PipelineError>();
  auto clear = [&page](scene::Edit& edit) {
    // The mark is observed before it is removed. If it changes before the commit, the patch then
    // conflicts instead of removing a newer mark.
    auto observed = edit.observe<over::OverAllowance>(page);
    return observed ? edit.remove<over::OverAllowance>(page) : observed;
  };
  co_return co_await commit_mark(page, stage, clear);
}

runtime::Task<tl::expected<void, PipelineError>> Execution::skip_blocked(EntityId page, Stage stage,
                                                                         std::string category,
                                                                         bool refunded) {
  trace::warn("page refused by the content check; skipped", {{"page", page.to_string()},
                                                             {"stage", stage},
                                                             {"category", category},
                                                             {"refunded", refunded}});
  // The failing stage is counted and the page's remaining stages are skipped before the mark is
  // written.
  mark_complete(page, stage);
  skip_rest(page);
  // The mark is written once per page per run, even if several of its stages are refused.
  if (holds(blocked_, page)) co_return tl::expected<void, PipelineError>();
  blocked_.push_back(page);
  blocked::ContentBlocked mark;
  mark.category = std::move(category);
  mark.refunded = refunded;
  auto write = [&page, &mark](scene::Edit& edit) { return edit.set(page, mark); };
  co_return co_await commit_mark(page, stage, write);
}

tl::expected<void, PipelineError> Execution::skip_failed(const EntityId& page, Stage stage,
                                                         PipelineError error) {
  ++failures_in_a_row_;
  // The count goes up before the check. With two failures in a row, a third makes the count 3 and
  // the run stops. Once nine pages have failed, the next failure stops the run, whether or not
  // failures came in a row.
  if (failures_in_a_row_ > 2 || failed_.size() >= 9) {
    trace::warn("too many pages failed; the run stops", {{"page", page.to_string()},
                                                         {"stage", stage},
                                                         {"failed", failed_.size() + 1},
                                                         {"in_a_row", failures_in_a_row_}});
    return tl::unexpected(std::move(error));
  }
  trace::warn("page failed; skipped, the run goes on",
              {{"page", page.to_string()}, {"stage", stage}, {"error", error}});
  mark_complete(page, stage);
  skip_rest(page);
  if (!holds(failed_, page)) failed_.push_back(page);
  // Only the first skipped failure is kept for the report.
  if (!first_failure_) first_failure_.emplace(page, std::move(error));
  return {};
}

runtime::Task<tl::expected<void, PipelineError>> Execution::skip_over(EntityId page, Stage stage,
                                                                      double price, bool over) {
  trace::warn("page over the allowance; skipped for the reader",
              {{"page", page.to_string()}, {"stage", stage}, {"price", price}, {"over", over}});
  // Callers count the current stage before calling, since this only skips the page's remaining
  // stages.
  skip_rest(page);
  if (holds(over_, page)) co_return tl::expected<void, PipelineError>();
  over_.push_back(page);
  over::OverAllowance mark;
  mark.price = price;
  // With over set the mark reads "page". Otherwise an Ocr stage gives "read" and any other stage
  // gives "translation".
  mark.what = over ? "page" : (stage == Stage::Ocr ? "read" : "translation");
  auto write = [&page, &mark](scene::Edit& edit) { return edit.set(page, mark); };
  co_return co_await commit_mark(page, stage, write);
}

bool Execution::retry(const EntityId& page, Stage stage) {
  // Counted per page and stage and held at 255, so the count never wraps back into the retry
  // range. Supersessions one and two rerun the stage; the third gives up.
  std::uint8_t& count = reruns_[{page, stage}];
  if (count < std::numeric_limits<std::uint8_t>::max()) ++count;
  if (count <= 2) {
    trace::info("stage output superseded by an edit; running it again",
                {{"page", page.to_string()}, {"stage", stage}});
    scheduler_.retry(page, stage);
    return true;
  }
  trace::warn("stage output superseded again; giving up",
              {{"page", page.to_string()}, {"stage", stage}});
  return false;
}

// ---- The end ----

Report Execution::report(bool stopped) {
  Report out;
  out.blocked = blocked_;
  out.over = over_;
  out.failed = failed_;
  out.elapsed = since(started_);
  // The failure is moved out and reset, so a second report carries none.
  out.first_failure = std::move(first_failure_);
  first_failure_.reset();
  out.base_revision = base_revision_;
  out.revision = latest_.revision();
  out.completed = completed_;
  out.total = scheduler_.total_work_items();
  out.stopped = stopped;
  return out;
}

tl::expected<Report, PipelineError> Execution::finalize() {
  // A run error takes precedence over a credits error, and both take precedence over the count
  // check.
  if (run_error_) return tl::unexpected(*std::move(run_error_));
  if (credits_error_) return tl::unexpected(*std::move(credits_error_));
  // A run that is not stopped must account for every item. For example, 8 done out of 10 gives the
  // error "pipeline scheduler stopped after 8 of 10 work items".
  if (!stop_.stopped() && completed_ != scheduler_.total_work_items()) {
    return tl::unexpected(
        PipelineError::plain(fmt::format("pipeline scheduler stopped after {} of {} work items",
                                         completed_, scheduler_.total_work_items())));
  }
  return report(stop_.stopped());
}

}  // namespace tovana::pipeline
