#pragma once
// One (page, stage) job of a run as the stage runner sees it, and what a finished job hands back
// to the run loop.
//
// A job holds shared references to the run's snapshot and stop flag, never to the run itself, so
// it may run on any task while the run goes on handling other completions.

#include "pipeline/run/error.hpp"
#include "pipeline/run/progress.hpp"
#include "pipeline/run/stage.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/run/stop_token.hpp"
#include "scene/id.hpp"
#include "scene/patch.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <variant>

namespace tovana::pipeline {

class StageJob {
 public:
  StageJob(stages::StageInput input, StopToken stop, progress::Callback progress, Stage stage)
      : input(std::move(input)),
        stop(std::move(stop)),
        progress(std::move(progress)),
        stage(stage) {}

  stages::StageInput input;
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
