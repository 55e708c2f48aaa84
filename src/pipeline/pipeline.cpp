/*
 * Runs one pipeline execution at a time. execute takes an async lock and holds it across the whole
 * coroutine, so a later call waits at the lock until the earlier one returns. The job width comes
 * from the installed context when there is one and it answers a context; otherwise it is 1.
 * Execution then builds the run. If the run is already stopped it reports at once; otherwise it
 * runs to its report.
 */
#include "pipeline/pipeline.hpp"

#include "pipeline/run/execution.hpp"
#include "runtime/trace.hpp"

namespace tovana::pipeline {

namespace trace = runtime::trace;

Pipeline::Pipeline(std::shared_ptr<const stages::Stages> processors, InstalledContext installed)
    : runner_(std::move(processors)),
      installed_(std::move(installed)),
      lock_(std::make_unique<runtime::AsyncMutex>()) {}

runtime::Task<tl::expected<Report, PipelineError>> Pipeline::execute(scene::Snapshot snapshot,
                                                                     request::Request request,
                                                                     Committer& committer) {
  trace::Span span(trace::Level::kInfo, "execute");
  // The guard lives until the coroutine returns, so the next caller waits here for the whole run,
  // jobs included.
  auto guard = co_await lock_->lock();
  std::size_t width = 1;
  if (installed_) {
    std::shared_ptr<RunContext> context = installed_();
    if (context) width = context->concurrency();
  }
  auto execution = Execution::create(runner_, std::move(snapshot), std::move(request), committer,
                                     width, installed_);
  if (!execution) co_return tl::unexpected(std::move(execution).error());
  // A run stopped before any job starts still returns a report, with stopped set.
  if (execution->stopped()) co_return execution->report(true);
  co_return co_await execution->run();
}

}  // namespace tovana::pipeline
