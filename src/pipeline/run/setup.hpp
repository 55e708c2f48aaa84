#pragma once
// A run's set-up: the request checked and normalised against the snapshot the run starts from,
// and the run's scheduler built. Nothing runs before it succeeds, so a refused request changes
// nothing.
//
//   RunSetup setup = TRY(RunSetup::create(snapshot, request, width));
//
// Its failures are PipelineErrors without a stage, except the retouch check, which names
// inpainting. Success reports the plan (Started) to the request's progress callback.

#include "pipeline/run/error.hpp"
#include "pipeline/run/request.hpp"
#include "pipeline/run/scheduler.hpp"
#include "pipeline/run/scope.hpp"
#include "scene/components/text.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <chrono>
#include <cstddef>
#include <vector>

namespace tovana::pipeline {

class RunSetup {
 public:
  // `width` is the service client's concurrency (1 without a stage context).
  static tl::expected<RunSetup, PipelineError> create(const scene::Snapshot& snapshot,
                                                      const request::Request& request,
                                                      std::size_t width);

  std::chrono::steady_clock::time_point started;
  storage::Revision base_revision;
  std::vector<Stage> stages;
  scope::NormalizedScope scope;
  // The request's, or the project's first edition.
  std::string target_language;
  Scheduler scheduler;
  bool includes_ocr = false;

 private:
  RunSetup(std::chrono::steady_clock::time_point started, storage::Revision base,
           std::vector<Stage> stages, scope::NormalizedScope scope, std::string target_language,
           Scheduler scheduler)
      : started(started),
        base_revision(base),
        stages(std::move(stages)),
        scope(std::move(scope)),
        target_language(std::move(target_language)),
        scheduler(std::move(scheduler)) {}
};

}  // namespace tovana::pipeline
