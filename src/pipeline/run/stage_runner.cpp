/*
 * Turns a StageJob into a StageCompletion. A job whose stop flag is set yields Stopped, and a skip
 * yields Unchanged. Otherwise progress events are emitted, and the processor's patch becomes
 * Output, or Unchanged when it is empty. Every failure, whether from the skip check, the processor
 * or an exception, becomes a PipelineError in the completion under "{model} failed". The elapsed
 * time covers the whole call.
 */
#include "pipeline/run/stage_runner.hpp"

#include "runtime/trace.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>

namespace tovana::pipeline {

namespace trace = runtime::trace;

PipelineError StageRunner::stage_error(Stage stage, std::string_view name, ErrorChain error) {
  // The model text names the failure. For example, an error from a stage whose model is m reads "m
  // failed" over the processor's chain.
  return PipelineError(std::move(error).context(fmt::format("{} failed", name)), stage);
}

namespace {

// What an exception of a stage becomes: the text of its failure.
ErrorChain raised(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return ErrorChain(fmt::format("unexpected exception: {}", e.what()));
  } catch (...) {
    return ErrorChain(std::string("unexpected exception"));
  }
}

}  // namespace

runtime::Task<StageCompletion> StageRunner::run(StageJob job) const {
  trace::Span span(trace::Level::kDebug, "run",
                   {{"page", job.input.page.to_string()}, {"stage", job.stage}});
  const auto started = std::chrono::steady_clock::now();
  std::string model(processors_->model(job.stage));
  // The page is copied out before the input is moved into process, because the completion still
  // needs it after the move.
  const scene::EntityId page = job.input.page;
  // Starts as Stopped, which is what the completion carries when the stop flag is already set.
  tl::expected<StageOutcome, PipelineError> result = outcome::Stopped();
  // A stage that throws (std::bad_alloc from a large image is enough) still ends its job with a
  // completion: without one the run waits for it forever and keeps the run lock.
  std::exception_ptr exception;
  try {
    if (!job.stop.stopped()) {
      auto skip = processors_->skip(job.stage, job.input);
      if (!skip) {
        result = tl::unexpected(stage_error(job.stage, model, std::move(skip).error()));
      } else if (*skip) {
        result = outcome::Unchanged();
      } else {
        progress::StageStarted started_event{model, job.input.page, job.stage};
        progress::emit(job.progress, started_event);
        progress::StageRunning running_event{model, job.input.page, job.stage};
        progress::emit(job.progress, running_event);
        auto patch = co_await processors_->process(job.stage, std::move(job.input));
        if (!patch) {
          result = tl::unexpected(stage_error(job.stage, model, std::move(patch).error()));
        } else if (patch->empty()) {
          result = outcome::Unchanged();
        } else {
          result = outcome::Output(*std::move(patch));
        }
      }
    }
  } catch (...) {
    // Only the exception is kept here. It becomes an error after the try block, once the trace
    // line is written.
    exception = std::current_exception();
  }
  if (exception) {
    trace::error("stage raised an exception", {{"page", page.to_string()}, {"stage", job.stage}});
    result = tl::unexpected(stage_error(job.stage, model, raised(exception)));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  co_return StageCompletion(std::move(result), std::move(model), elapsed, page, job.stage);
}

}  // namespace tovana::pipeline
