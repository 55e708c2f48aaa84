#pragma once
// One pipeline run: its plan and scheduler, the state the run loop changes as completions arrive,
// and the commit step every piece of output and every mark goes through.
//
// Everything here runs on the run's one task and is touched by nothing else; only the jobs run
// elsewhere, each with its own copy of what it needs. Completions are applied one at a time, in
// the order they arrive, so commits are made in completion order and always onto the latest
// snapshot, which each commit advances.
//
// How a completion is handled:
//   output       committed; superseded by an edit: run again on the newer revision, at most
//                twice; the third supersession drops it and the job counts as done
//   unchanged    the job is done
//   refusal      the page is marked blocked and its other stages skipped
//   price        the page is marked over the allowance and its other stages skipped
//   passing      the page is skipped into `failed`; the third failed job in a row, or a failure
//                once nine pages have failed, fails the run
//   credits      open pages go on, no new page opens; the run ends with that error
//   anything else fails the run
// A failing run starts nothing more; output of jobs still running is kept (committed).

#include "pipeline/run/error.hpp"
#include "pipeline/run/image_cache.hpp"
#include "pipeline/run/over.hpp"
#include "pipeline/run/progress.hpp"
#include "pipeline/run/report.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/run_context.hpp"
#include "pipeline/run/scheduler.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/setup.hpp"
#include "pipeline/run/stage_job.hpp"
#include "pipeline/run/stage_runner.hpp"
#include "pipeline/run/stop_token.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovana::pipeline {

enum class CommitOutcome { Committed, Superseded, Stopped };

class Execution {
 public:
  // The request checked and normalised against the snapshot; reports Started on success.
  static tl::expected<Execution, PipelineError> create(const StageRunner& runner,
                                                       scene::Snapshot snapshot,
                                                       request::Request request,
                                                       Committer& committer, std::size_t width,
                                                       InstalledContext context = nullptr);

  Execution(Execution&&) = default;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Runs the jobs until none is left and returns the run's result.
  runtime::Task<tl::expected<Report, PipelineError>> run();

  // ---- Scheduling bookkeeping ----

  // The next job that may start, or none once the run is stopped or failing.
  std::optional<StageJob> take_ready_job();
  // One job done; true when it finished the page.
  bool mark_complete(const scene::EntityId& page, Stage stage);
  // Every pending stage of the page done.
  void skip_rest(const scene::EntityId& page);

  // ---- Completions ----

  runtime::Task<tl::expected<void, PipelineError>> apply_completion(StageCompletion completion);
  // The run is failing: output is still committed, nothing else recorded.
  runtime::Task<> keep_completion(StageCompletion completion);
  runtime::Task<tl::expected<void, PipelineError>> skip_blocked(scene::EntityId page, Stage stage,
                                                                std::string category,
                                                                bool refunded);
  tl::expected<void, PipelineError> skip_failed(const scene::EntityId& page, Stage stage,
                                                PipelineError error);
  runtime::Task<tl::expected<void, PipelineError>> skip_over(scene::EntityId page, Stage stage,
                                                             double price, bool over);
  // Sends a superseded job back to be run again; false once it has been superseded three times.
  bool retry(const scene::EntityId& page, Stage stage);

  // Rebases the patch onto the latest snapshot, labels it and hands it to the committer.
  runtime::Task<tl::expected<CommitOutcome, PipelineError>> commit_patch(scene::EntityId page,
                                                                         Stage stage,
                                                                         scene::Patch patch);

  // ---- The end ----

  bool stopped() const { return stop_.stopped(); }
  Report report(bool stopped);
  tl::expected<Report, PipelineError> finalize();

  // ---- State, for the run's owner and its tests ----

  const Scheduler& scheduler() const { return scheduler_; }
  const scene::Snapshot& latest() const { return latest_; }
  std::uint64_t completed() const { return completed_; }
  std::uint64_t failures_in_a_row() const { return failures_in_a_row_; }
  const std::vector<scene::EntityId>& blocked() const { return blocked_; }
  const std::vector<scene::EntityId>& over() const { return over_; }
  const std::vector<scene::EntityId>& failed() const { return failed_; }
  const std::optional<PipelineError>& run_error() const { return run_error_; }
  const std::optional<PipelineError>& credits_error() const { return credits_error_; }
  std::size_t page_caches() const { return page_caches_.size(); }

 private:
  Execution(const StageRunner& runner, Committer& committer, scene::Snapshot snapshot,
            request::Request request, RunSetup setup, InstalledContext context);

  // A patch on the latest snapshot that `write` fills, committed as the page's mark.
  template <class Write>
  runtime::Task<tl::expected<void, PipelineError>> commit_mark(scene::EntityId page, Stage stage,
                                                               Write write);
  runtime::Task<tl::expected<void, PipelineError>> apply_output(StageCompletion completion,
                                                                scene::Patch patch);
  // Commits the removal of the page's over-allowance mark when it has one and `clears` says so.
  runtime::Task<tl::expected<void, PipelineError>> clear_over(
      scene::EntityId page, Stage stage, bool (*clears)(const over::OverAllowance& mark));

  const StageRunner* runner_;
  Committer* committer_;
  InstalledContext context_;

  std::chrono::steady_clock::time_point started_;
  storage::Revision base_revision_;
  std::vector<Stage> stages_;
  scope::NormalizedScope scope_;
  std::string target_language_;
  Scheduler scheduler_;
  bool includes_ocr_ = false;

  std::optional<request::Retouch> retouch_;
  std::optional<script::ScriptRun> script_;
  std::shared_ptr<const std::string> model_;
  StopToken stop_;
  progress::Callback progress_;

  std::vector<scene::EntityId> blocked_;
  std::vector<scene::EntityId> over_;
  std::vector<scene::EntityId> failed_;
  std::optional<PipelineError> run_error_;
  std::optional<PipelineError> credits_error_;
  std::optional<std::pair<scene::EntityId, PipelineError>> first_failure_;

  scene::Snapshot latest_;
  // Made when a job of the page starts, dropped when the page is finished or skipped, so that the
  // stages of a page decode its images once.
  std::map<scene::EntityId, std::shared_ptr<images::ImageCache>> page_caches_;
  RunningCounts running_{};
  std::map<std::pair<scene::EntityId, Stage>, std::uint8_t> reruns_;
  std::uint64_t completed_ = 0;
  std::uint64_t failures_in_a_row_ = 0;
};

}  // namespace tovana::pipeline
