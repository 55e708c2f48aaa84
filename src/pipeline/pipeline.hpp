#pragma once
// The pipeline: one per application, kept for the whole process. It admits one run at a time;
// a second execute waits for the first to return and is never refused.
//
//   Pipeline pipeline(processors, installed_context);
//   auto report = co_await pipeline.execute(project.snapshot(), std::move(request), committer);
//
// The snapshot is the project's newest revision when the run is asked for; the committer is
// borrowed for the run and stores every piece of output (report.hpp).

#include "pipeline/run/error.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/run/report.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/run_context.hpp"
#include "pipeline/run/stage_runner.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <memory>

namespace tovana::pipeline {

class Pipeline {
 public:
  // `installed` answers the stage context in place now, or null; without one a run is one job
  // wide per stage.
  Pipeline(std::shared_ptr<const stages::Stages> processors, InstalledContext installed = nullptr);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  runtime::Task<tl::expected<Report, PipelineError>> execute(scene::Snapshot snapshot,
                                                             request::Request request,
                                                             Committer& committer);

 private:
  StageRunner runner_;
  InstalledContext installed_;
  std::unique_ptr<runtime::AsyncMutex> lock_;
};

}  // namespace tovana::pipeline
