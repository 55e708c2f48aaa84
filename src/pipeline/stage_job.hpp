#pragma once
// One (page, stage) job of a run as the stage runner sees it: what the job's processor gets, the
// processors themselves, and what a finished job hands back to the run loop.
//
// A job holds shared references to the run's snapshot and stop flag, never to the run itself, so
// it may run on any task while the run goes on handling other completions.

#include "pipeline/error.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/request.hpp"
#include "pipeline/scope.hpp"
#include "pipeline/stage.hpp"
#include "pipeline/stop_token.hpp"
#include "runtime/task.hpp"
#include "scene/id.hpp"
#include "scene/patch.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tovana::pipeline {

// What a processor gets for one page job.
class JobInput {
 public:
  JobInput(scene::Snapshot snapshot, scene::EntityId page)
      : snapshot(std::move(snapshot)), page(page) {}

  // The run's latest snapshot when the job started: it sees every commit made before.
  scene::Snapshot snapshot;
  scene::EntityId page;
  // Only for an entity scope.
  std::shared_ptr<const std::set<scene::EntityId>> entities;
  // Only when the scope is a region on this very page.
  std::optional<scope::Bounds> region;
  // Only for the cleaning job of the retouched page.
  std::optional<request::Retouch> retouch;
  // Null lets the stage choose.
  std::shared_ptr<const std::string> model;
  std::string target_language;
  bool includes_ocr = false;
  std::optional<script::ScriptRun> script;
};

// The four stage processors behind one dispatch by stage.
class JobProcessors {
 public:
  virtual ~JobProcessors() = default;
  // The processor's model name, shown in progress events and error messages.
  virtual std::string model(Stage stage) const = 0;
  // Whether the page has nothing to do for the stage.
  virtual tl::expected<bool, ErrorChain> skip(Stage stage, const JobInput& input) const = 0;
  virtual runtime::Task<tl::expected<scene::Patch, ErrorChain>> process(
      Stage stage, const JobInput& input) const = 0;
};

class StageJob {
 public:
  StageJob(JobInput input, StopToken stop, progress::Callback progress, Stage stage)
      : input(std::move(input)),
        stop(std::move(stop)),
        progress(std::move(progress)),
        stage(stage) {}

  JobInput input;
  StopToken stop;
  progress::Callback progress;
  Stage stage;
};

namespace outcome {
// A patch with at least one operation.
class Output {
 public:
  explicit Output(scene::Patch patch) : patch(std::move(patch)) {}
  scene::Patch patch;
};
// Skipped, or a patch without operations.
class Unchanged {
 public:
  Unchanged() {}
};
// The run was stopped before the job started.
class Stopped {
 public:
  Stopped() {}
};
}  // namespace outcome

using StageOutcome = std::variant<outcome::Output, outcome::Unchanged, outcome::Stopped>;

class StageCompletion {
 public:
  StageCompletion(tl::expected<StageOutcome, PipelineError> outcome, std::string model,
                  std::chrono::nanoseconds elapsed, scene::EntityId page, Stage stage)
      : outcome(std::move(outcome)),
        model(std::move(model)),
        elapsed(elapsed),
        page(page),
        stage(stage) {}

  tl::expected<StageOutcome, PipelineError> outcome;
  std::string model;
  std::chrono::nanoseconds elapsed;
  scene::EntityId page;
  Stage stage;
};

}  // namespace tovana::pipeline
