#pragma once
// Starting a processing job, and the job's task.
//
//   JobStart start(pipeline::scope::Pages(pages), pipeline::request::Operation::Full());
//   start.options.one_step = true;
//   JobId id = CO_TRY(co_await start_job(app, std::move(start)));
//
// start_job prepares the project under the project lock (a pages scope that cleans drops the
// user's earlier cleanup of those pages), makes the edition's lettering font present, records the
// agreed prices, and then registers the job: the processing table admits it only when nothing
// else runs, unless it follows another job. The first record is published and the task spawned;
// the call answers the new id at once.
//
// The task runs the pipeline with a PipelineCommitter, turns progress events into record changes,
// and at its end records the collected undo step, starts the follow-up (unless the run stopped or
// failed), leaves the tables and publishes the final record: stopped, else failed with an error
// text, else finished. A task whose records were dropped by Processing::stop_all publishes
// nothing.
//
// A start that fails after it recorded agreements withdraws them, so that no later call charges
// them without fresh consent; one that fails after it collected cleanup removals records them as
// one undo step, so that they stay undoable.

#include "app/interface/error.hpp"
#include "app/interface/job.hpp"
#include "app/interface/registry.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/script.hpp"
#include "scene/session.hpp"
#include "storage/ids.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovana::app {

inline constexpr std::string_view kProcessingFailed = "processing failed";
inline constexpr std::string_view kFinishedWithFailedPages =
    "processing finished with failed pages";
inline constexpr std::string_view kFollowUpNotStarted = "follow-up run did not start";
inline constexpr std::string_view kNoPipeline = "Tovana is not set up (no pipeline yet)";

class RunOptions {
 public:
  RunOptions() = default;

  // The revision of the edit that started the job: the job's revisions join its undo step.
  std::optional<storage::Revision> join;
  std::optional<pipeline::request::Retouch> retouch;
  // The model to translate with instead of the project's.
  std::optional<std::string> model;
  std::optional<pipeline::script::ScriptRun> script;
  // The price agreed for each listed page's next charged call, in tenths of a credit.
  std::optional<std::uint32_t> agree;
  // Every revision of the job forms one undo step, recorded at its end.
  bool one_step = false;
};

// A job to start when this one ends neither stopped nor with an error.
class FollowUp {
 public:
  FollowUp(pipeline::scope::Scope scope_, pipeline::request::Operation operation_)
      : scope(std::move(scope_)), operation(std::move(operation_)) {}

  pipeline::scope::Scope scope;
  pipeline::request::Operation operation;
};

class JobStart {
 public:
  JobStart(pipeline::scope::Scope scope_, pipeline::request::Operation operation_)
      : scope(std::move(scope_)), operation(std::move(operation_)) {}

  pipeline::scope::Scope scope;
  pipeline::request::Operation operation;
  std::optional<FollowUp> follow_up;
  RunOptions options;
  // The job this one follows; it may register while that one is still registered.
  std::optional<JobId> follows;
};

// "no project is open", "another process is already running", or the error of dropping old
// cleanup, of the lettering font or of recording an agreement.
runtime::Task<tl::expected<JobId, Error>> start_job(std::shared_ptr<AppHandle> app, JobStart start);
// For an edit whose page must be processed again: the job's revisions join the edit's undo step.
runtime::Task<tl::expected<JobId, Error>> start_after(std::shared_ptr<AppHandle> app,
                                                      pipeline::scope::Scope scope,
                                                      pipeline::request::Operation operation,
                                                      std::optional<FollowUp> follow_up,
                                                      scene::Commit commit);
// start_job with the options given, following no job.
runtime::Task<tl::expected<JobId, Error>> start_with(std::shared_ptr<AppHandle> app,
                                                     pipeline::scope::Scope scope,
                                                     pipeline::request::Operation operation,
                                                     std::optional<FollowUp> follow_up,
                                                     RunOptions options);

}  // namespace tovana::app
