#pragma once
// Runs one stage job: the skip check, the processor and the timing. A failing skip check or
// processor never fails the run by itself; the failure travels inside the completion, tagged
// with its stage, and the run loop decides what it means.
//
// The stop flag is looked at only before the job starts: a job that has started runs to its end.

#include "pipeline/run/error.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/run/stage_job.hpp"
#include "runtime/task.hpp"

#include <memory>
#include <string_view>

namespace tovana::pipeline {

class StageRunner {
 public:
  explicit StageRunner(std::shared_ptr<const stages::Stages> processors)
      : processors_(std::move(processors)) {}

  runtime::Task<StageCompletion> run(StageJob job) const;

  // The error under "{name} failed", in the stage.
  static PipelineError stage_error(Stage stage, std::string_view name, ErrorChain error);

 private:
  std::shared_ptr<const stages::Stages> processors_;
};

}  // namespace tovana::pipeline
