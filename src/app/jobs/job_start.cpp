/*
 * Starts a processing job and runs it as a spawned task. start_job first refuses when no pipeline
 * is managed. Under the project lock it drops earlier cleanup for listed pages when the run
 * inpaints, and takes a snapshot. It then makes the lettering font present, records agreed prices
 * and asks Processing to admit the job; any failure after work was done goes through undo_start.
 * run_job owns a JobTask and routes pipeline progress through JobProgress into published Job
 * record changes. At its end it records the collected undo step, may start the follow-up, leaves
 * the tables and publishes the final record.
 */
#include "app/jobs/job_start.hpp"

#include "app/jobs/lettering_font.hpp"
#include "app/jobs/pipeline_committer.hpp"
#include "app/jobs/processing.hpp"
#include "app/project/current_project.hpp"
#include "base/try.hpp"
#include "pipeline/context/tier.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/run/progress.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace tovana::app {
namespace {

using pipeline::Stage;
using pipeline::stages::service::TovanaContext;

// Whether the run cleans the listed pages, so that their earlier user cleanup goes first.
bool cleans(const pipeline::request::Operation& operation) {
  // An operation without a stage list counts as not cleaning; with one, it cleans exactly when
  // Stage::Inpainting is among the stages.
  auto stages = operation.stages();
  return stages && std::ranges::find(*stages, Stage::Inpainting) != stages->end();
}

// Records what a job collected as its undo step: joined to the step holding `join`, else a step
// of its own. Only on the opening the job ran on.
runtime::Task<> record_collected(std::shared_ptr<AppHandle> app, std::uint64_t opening,
                                 std::optional<storage::Revision> join, UndoStep step) {
  // An empty step records nothing and never takes the project lock.
  if (step.empty()) co_return;
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  CurrentProject::Guard guard = co_await current->lock();
  auto project = guard.project();
  // If the project was closed, or another opening replaced it since the job started, the step is
  // dropped rather than recorded on the wrong project.
  if (!project || (*project)->opening() != opening) co_return;
  if (join) {
    (*project)->join(*join, std::move(step));
  } else {
    (*project)->record(std::move(step));
  }
}

// The per-job counter behind the record's completed and total, and the callbacks over it.
class JobProgress {
 public:
  // completed_ and total_ are read and written only under mutex_; each handler computes its counts
  // first and then captures a copy in the change closure.
  JobProgress(std::shared_ptr<AppHandle> app, JobId job) : app_(std::move(app)), job_(job) {}

  // The closure built here is applied by publish_job_change to the stored Job under the table's
  // lock and then published; events of other kinds return without publishing.
  void handle(const pipeline::progress::Progress& event) {
    namespace progress = pipeline::progress;
    std::function<void(Job&)> change;
    if (const auto* started = std::get_if<progress::Started>(&event)) {
      const std::uint64_t pages = started->pages.size(), stages = started->stages.size();
      // total is pages × stages, saturated at the uint64 maximum: 3 pages and 4 stages give 12,
      // and zero stages give 0 without dividing by zero.
      const std::uint64_t total =
          stages != 0 && pages > std::numeric_limits<std::uint64_t>::max() / stages
              ? std::numeric_limits<std::uint64_t>::max()
              : pages * stages;
      // Started resets completed to 0, so a second Started restarts the count instead of adding to
      // it.
      const Counts counts = count(0, total);
      change = [counts](Job& job) {
        set_counts(job, counts);
        job.page.reset();
        job.stage.reset();
        job.model.reset();
      };
    } else if (const auto* stage = std::get_if<progress::StageStarted>(&event)) {
      // StageStarted reports progress without advancing the count.
      const Counts counts = current();
      change = [counts, e = *stage](Job& job) {
        set_counts(job, counts);
        job.page = e.page;
        job.stage = e.stage;
        job.model = e.model;
        // job.pages lists pages in progress: a page is added once on its first stage and removed
        // on PageFinished.
        if (std::ranges::find(job.pages, e.page) == job.pages.end()) job.pages.push_back(e.page);
      };
    } else if (const auto* done = std::get_if<progress::StageDone>(&event)) {
      // StageDone and StageUnchanged each advance completed by one, capped at total: with total
      // 12, completed stays at 12 after the twelfth step.
      const Counts counts = step();
      runtime::trace::info(
          "stage committed",
          {{"page", done->page.to_string()},
           {"stage", pipeline::name(done->stage)},
           {"duration_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(done->elapsed).count()}});
      change = [counts, e = *done](Job& job) {
        set_counts(job, counts);
        job.page = e.page;
        job.stage = e.stage;
        job.model = e.model;
      };
    } else if (const auto* unchanged = std::get_if<progress::StageUnchanged>(&event)) {
      const Counts counts = step();
      runtime::trace::info(
          "stage skipped (nothing to change)",
          {{"page", unchanged->page.to_string()}, {"stage", pipeline::name(unchanged->stage)}});
      change = [counts, e = *unchanged](Job& job) {
        set_counts(job, counts);
        job.page = e.page;
        job.stage = e.stage;
        // No model produced this stage's output, so the model shown earlier is cleared.
        job.model.reset();
      };
    } else if (const auto* finished = std::get_if<progress::PageFinished>(&event)) {
      const Counts counts = current();
      change = [counts, page = finished->page](Job& job) {
        set_counts(job, counts);
        job.page = page;
        job.stage.reset();
        job.model.reset();
        // The page leaves the in-progress list but stays as job.page until a later event replaces
        // it.
        std::erase(job.pages, page);
      };
    } else {
      return;
    }
    publish_job_change(*app_, job_, change);
  }

  // Retouch block progress replaces job.blocks wholesale and leaves completed and total untouched.
  void blocks(std::size_t done, std::size_t total) {
    publish_job_change(*app_, job_, [done, total](Job& job) {
      BlockProgress progress;
      progress.done = done;
      progress.total = total;
      job.blocks = progress;
    });
  }

 private:
  struct Counts {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
  };
  static void set_counts(Job& job, Counts counts) {
    job.completed = counts.completed;
    job.total = counts.total;
  }
  Counts count(std::uint64_t completed, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
    total_ = total;
    return Counts{completed_, total_};
  }
  Counts current() {
    std::lock_guard lock(mutex_);
    return Counts{completed_, total_};
  }
  Counts step() {
    std::lock_guard lock(mutex_);
    completed_ = std::min(completed_ + 1, total_);
    return Counts{completed_, total_};
  }

  std::shared_ptr<AppHandle> app_;
  JobId job_;
  std::mutex mutex_;
  std::uint64_t completed_ = 0;
  std::uint64_t total_ = 0;
};

// Everything the task holds; it owns all of it.
class JobTask {
 public:
  // edition, opening, stop and revisions are filled in by start_job after construction; opening is
  // the number record_collected compares against the open project.
  JobTask(std::shared_ptr<AppHandle> app_, JobId id_, JobStart start_, scene::Snapshot snapshot_)
      : app(std::move(app_)), id(id_), start(std::move(start_)), snapshot(std::move(snapshot_)) {}

  std::shared_ptr<AppHandle> app;
  JobId id;
  JobStart start;
  scene::Snapshot snapshot;
  std::string edition;
  std::uint64_t opening = 0;
  pipeline::StopToken stop;
  std::shared_ptr<RevisionList> revisions;
};

// Taking the notes empties the installed context's list; notes whose reason job_note_reason does
// not map are dropped, and without an installed context the result is empty.
std::vector<JobNote> drained_notes() {
  std::vector<JobNote> out;
  std::shared_ptr<TovanaContext> context = TovanaContext::installed();
  if (!context) return out;
  for (pipeline::stages::service::Note& note : context->take_notes()) {
    auto reason = job_note_reason(static_cast<std::uint8_t>(note.reason));
    if (!reason) continue;
    out.push_back(JobNote{note.page, note.line, *reason, std::move(note.detail)});
  }
  return out;
}

runtime::Task<> run_job(JobTask task) {
  AppHandle& app = *task.app;
  // Shared because the retouch and progress callbacks each hold a copy and may run for as long as
  // the request keeps them.
  auto progress = std::make_shared<JobProgress>(task.app, task.id);

  RunOptions& options = task.start.options;
  // The block callback must be set before options.retouch is copied into the request below, or the
  // request would carry a retouch without it.
  if (options.retouch) {
    auto on_blocks = [progress](std::size_t done, std::size_t total) {
      progress->blocks(done, total);
    };
    options.retouch->block_progress =
        std::make_shared<const std::function<void(std::size_t, std::size_t)>>(on_blocks);
  }
  pipeline::request::Request request(task.start.scope, task.start.operation);
  request.retouch = options.retouch;
  request.script = options.script;
  request.model = options.model;
  // The target language is the edition text read under the project lock when the job started.
  request.target_language = task.edition;
  request.translate_in_order = pipeline::tier::translate_in_order(task.snapshot);
  request.stop = task.stop;
  auto on_event = [progress](const pipeline::progress::Progress& event) {
    progress->handle(event);
  };
  request.progress =
      std::make_shared<const std::function<void(const pipeline::progress::Progress&)>>(on_event);
  // The committer shares the revision list into which start_job already pushed cleanup removals,
  // so those removals lead the same undo step.
  PipelineCommitter committer(task.app, task.revisions, task.id);

  std::shared_ptr<pipeline::Pipeline> pipeline = managed<pipeline::Pipeline>(app, "the pipeline");
  auto outcome = co_await pipeline->execute(task.snapshot, std::move(request), committer);

  std::optional<std::string> error;
  std::optional<scene::EntityId> failed_page;
  bool stopped = false;
  std::vector<scene::EntityId> blocked, over, failed;
  // When execute fails as a whole, only the error is set; blocked, over and failed stay empty, and
  // stopped stays false.
  if (!outcome) {
    error = outcome.error().error().full();
    runtime::trace::error(kProcessingFailed, {{"job", task.id.to_string()}, {"error", *error}});
  } else {
    blocked = std::move(outcome->blocked);
    over = std::move(outcome->over);
    failed = std::move(outcome->failed);
    stopped = outcome->stopped;
    // A run can succeed overall yet carry a first failure; the job then ends as failed, and that
    // page becomes the record's page.
    if (outcome->first_failure) {
      error = outcome->first_failure->second.error().full();
      failed_page = outcome->first_failure->first;
      runtime::trace::error(
          kFinishedWithFailedPages,
          {{"job", task.id.to_string()}, {"page", failed_page->to_string()}, {"error", *error}});
    }
  }

  // The anchor is the join revision if given, else the first collected one; for example, with no
  // join and collected [r5, r6], the follow-up joins r5.
  std::optional<storage::Revision> anchor = options.join;
  if (task.revisions) {
    UndoStep collected = task.revisions->take();
    if (!anchor && !collected.empty()) anchor = collected.front();
    // Recording uses options.join, not the anchor: without a join, the collected revisions become
    // a new step, which the follow-up then joins through the anchor.
    co_await record_collected(task.app, task.opening, options.join, std::move(collected));
  }

  // The follow-up starts while this job is still in the running table, with follows set so that
  // admit lets it in; the table is never empty in between.
  if (task.start.follow_up && !stopped && !error) {
    JobStart next(task.start.follow_up->scope, task.start.follow_up->operation);
    next.options.join = anchor;
    next.follows = task.id;
    // A follow-up that fails to start is only traced; this job's own outcome is unchanged.
    auto started = co_await start_job(task.app, std::move(next));
    if (!started) {
      runtime::trace::error(kFollowUpNotStarted,
                            {{"job", task.id.to_string()}, {"error", started.error().display()}});
    }
  }

  std::shared_ptr<Processing> processing = managed<Processing>(app, "the processing table");
  processing->remove_running(task.id);
  // No record means Processing::stop_all cleared the table, so nothing is published.
  std::optional<Job> record = processing->take_job(task.id);
  if (!record) co_return;
  // Stopped outranks an error, and an error outranks finished.
  record->state = stopped ? JobState::kStopped : error ? JobState::kFailed : JobState::kFinished;
  record->error = error;
  record->blocked = std::move(blocked);
  record->over = std::move(over);
  record->failed = std::move(failed);
  // Notes are drained after the follow-up started; that start did not clear them, because it
  // follows this job.
  record->notes = drained_notes();
  // The failed page overrides whatever page the last progress event left.
  if (failed_page) record->page = failed_page;
  publish_job(app, *record);
}

// What a failed start leaves undone: the agreements it recorded are withdrawn and the cleanup it
// collected becomes an undo step.
runtime::Task<> undo_start(std::shared_ptr<AppHandle> app, std::uint64_t opening,
                           const RunOptions& options, const std::vector<scene::EntityId>& agreed,
                           const std::shared_ptr<RevisionList>& revisions) {
  // Only pages whose agreement was actually recorded are withdrawn.
  for (const scene::EntityId& page : agreed)
    pipeline::stages::service::cancel_agreement(page);
  if (revisions) co_await record_collected(app, opening, options.join, revisions->take());
}

}  // namespace

runtime::Task<tl::expected<JobId, Error>> start_job(std::shared_ptr<AppHandle> app,
                                                    JobStart start) {
  // The start-up task sets the pipeline up; a call that comes first is refused, not a crash.
  if (!app->state().get<pipeline::Pipeline>())
    co_return tl::unexpected(Error(std::string(kNoPipeline)));
  std::shared_ptr<CurrentProject> current = managed<CurrentProject>(*app, "the open project");
  std::shared_ptr<Processing> processing = managed<Processing>(*app, "the processing table");
  std::shared_ptr<RevisionList> revisions;
  // The revision list exists only when the job joins a step or forms one; otherwise each commit is
  // recorded at once as its own step.
  if (start.options.join || start.options.one_step) revisions = std::make_shared<RevisionList>();

  // Null for every scope but a page list, which then skips both the cleanup drop and the
  // agreements.
  const auto* pages = std::get_if<pipeline::scope::Pages>(&start.scope);
  std::optional<scene::Snapshot> snapshot;
  std::string edition;
  std::uint64_t opening = 0;
  std::optional<Error> failure;
  {
    CurrentProject::Guard guard = co_await current->lock();
    // Returns when no project is open, before anything has changed, so nothing needs undoing.
    Project* project = CO_TRY(guard.project());
    opening = project->opening();
    if (pages && cleans(start.operation)) {
      for (const scene::EntityId& page : pages->ids) {
        // An error stops the loop, and removals already made stay in revisions for undo_start; an
        // empty result means the page had no earlier cleanup.
        auto removal = co_await project->drop_old_cleanup(page);
        if (!removal) {
          failure = std::move(removal).error();
          break;
        }
        if (!*removal) continue;
        if (revisions) {
          revisions->push((*removal)->revision);
        } else {
          project->record_commit(**removal);
        }
      }
    }
    // The snapshot is taken after the removals, so the run starts from pages without the old
    // cleanup.
    snapshot = project->snapshot();
    edition = project->edition().text();
  }
  // An empty agreement list for failures before any agreement is recorded.
  const std::vector<scene::EntityId> none;
  if (failure) {
    co_await undo_start(app, opening, start.options, none, revisions);
    co_return tl::unexpected(*std::move(failure));
  }

  // The font is ensured after the project lock is released.
  auto font = co_await ensure_lettering_font(*app, edition);
  if (!font) {
    co_await undo_start(app, opening, start.options, none, revisions);
    co_return tl::unexpected(std::move(font).error());
  }

  std::vector<scene::EntityId> agreed;
  if (start.options.agree && pages) {
    for (const scene::EntityId& page : pages->ids) {
      // On failure the loop breaks before pushing, so agreed holds only the pages recorded before
      // the failing one.
      auto recorded = pipeline::stages::service::agree_for_next_call(page, *start.options.agree);
      if (!recorded) {
        failure = Error(recorded.error().full());
        break;
      }
      agreed.push_back(page);
    }
  }
  if (failure) {
    co_await undo_start(app, opening, start.options, agreed, revisions);
    co_return tl::unexpected(*std::move(failure));
  }

  const JobId id = JobId::make();
  pipeline::StopToken stop;
  // Refused while another job runs, unless this one follows a job; a duplicate id is refused too.
  if (!processing->admit(id, stop, start.follows.has_value())) {
    co_await undo_start(app, opening, start.options, agreed, revisions);
    co_return tl::unexpected(Error("another process is already running"));
  }
  Job record(id, start.follows);
  if (!start.follows) {
    // A fresh job discards notes left over from earlier runs; a follow-up leaves them for the job
    // it follows to drain.
    if (std::shared_ptr<TovanaContext> context = TovanaContext::installed()) context->take_notes();
  }
  // The record is stored before the task is spawned, so the task's first progress change finds it
  // in the table.
  processing->put_job(record);
  publish_job(*app, record);

  JobTask task(app, id, std::move(start), *std::move(snapshot));
  task.edition = std::move(edition);
  task.opening = opening;
  task.stop = stop;
  task.revisions = std::move(revisions);
  // The call returns the id without waiting for the task.
  app->runtime().spawn(run_job(std::move(task)));
  co_return id;
}

// Only the join comes from the commit; every other option keeps its default, and the job follows
// none.
runtime::Task<tl::expected<JobId, Error>> start_after(std::shared_ptr<AppHandle> app,
                                                      pipeline::scope::Scope scope,
                                                      pipeline::request::Operation operation,
                                                      std::optional<FollowUp> follow_up,
                                                      scene::Commit commit) {
  JobStart start(std::move(scope), std::move(operation));
  start.follow_up = std::move(follow_up);
  start.options.join = commit.revision;
  auto started = co_await start_job(std::move(app), std::move(start));
  co_return started;
}

// The options are taken whole, and follows stays empty, so admit refuses while anything else runs.
runtime::Task<tl::expected<JobId, Error>> start_with(std::shared_ptr<AppHandle> app,
                                                     pipeline::scope::Scope scope,
                                                     pipeline::request::Operation operation,
                                                     std::optional<FollowUp> follow_up,
                                                     RunOptions options) {
  JobStart start(std::move(scope), std::move(operation));
  start.follow_up = std::move(follow_up);
  start.options = std::move(options);
  auto started = co_await start_job(std::move(app), std::move(start));
  co_return started;
}

}  // namespace tovana::app
