#pragma once
// The interface's first command, `subscribe`: it waits until the start-up task has marked
// initialization complete, keeps the three channels the interface hands over (canvas, jobs, open
// project) in their slots, and answers with the start-up state: the jobs the processing table
// holds and what the canvas shows at that moment.
//
//   {"jobs":[…],"canvas":{"page":null,"revision":null,"generation":0,"size":[0,0],…}}
//
// A later call (the interface reloaded) replaces all three channels; the replaced ones are dropped
// without a final message. subscribe itself sends nothing: the open project is fetched with
// get_project. While start-up runs, the call's task is parked on the readiness signal, not a
// thread; if the signal goes away first the call fails with "startup state closed before
// initialization completed" and stores nothing.

#include "app/interface/job.hpp"
#include "app/interface/registry.hpp"
#include "desktop/canvas_state.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace tovana::app {

struct StartupState {
  std::vector<Job> jobs;
  desktop::CanvasState canvas;
};

void to_json(nlohmann::ordered_json& json, const StartupState& state);

namespace lifecycle {

// Arguments: onCanvas, onJob, onProject (channels). Reaches Initialization, the three channel
// slots, Desktop and Processing through the handle.
runtime::Task<CommandResult> subscribe(std::shared_ptr<AppHandle> app, Arguments args);

}  // namespace lifecycle
}  // namespace tovana::app
