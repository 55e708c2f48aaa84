#pragma once
// The commands that start and stop processing jobs.
//
//   process {"scope": {"scope": "pages", "value": [...]}, "operation": {"operation": "full"}}
//     -> "0b6f…"  (the new job's id; its progress arrives on the job channel)
//   stop_job {"job": "0b6f…"} -> null, or "job 0b6f… is not running"
//
// stop_job only asks: the run ends at its next check and the job's task publishes the final
// record, stopped. Asking twice is harmless.

#include "app/interface/registry.hpp"

#include <memory>

namespace tovana::app::processing {

// Arguments: job (its id as text). Reaches Processing.
runtime::Task<CommandResult> stop_job(std::shared_ptr<AppHandle> app, Arguments args);
// Arguments: scope, operation. Starts a job with the default options.
runtime::Task<CommandResult> process(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace tovana::app::processing
