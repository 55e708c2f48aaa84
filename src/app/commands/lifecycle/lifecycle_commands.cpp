/*
 * Implements subscribe and the JSON form of the start-up state it answers with.
 */
#include "app/commands/lifecycle/lifecycle_commands.hpp"

#include "app/interface/channel.hpp"
#include "app/interface/view_records.hpp"
#include "app/jobs/initialization.hpp"
#include "app/jobs/processing.hpp"
#include "base/try.hpp"
#include "desktop/desktop.hpp"

#include <utility>

namespace tovana::app {

// Writes "jobs" before "canvas", each job through its own JSON conversion, so the answer carries
// both keys even when there are no jobs.
void to_json(nlohmann::ordered_json& json, const StartupState& state) {
  json = nlohmann::ordered_json::object();
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const auto& job : state.jobs)
    jobs.push_back(job);
  json["jobs"] = std::move(jobs);
  json["canvas"] = state.canvas;
}

namespace lifecycle {

runtime::Task<CommandResult> subscribe(std::shared_ptr<AppHandle> app, Arguments args) {
  std::shared_ptr<Channel> on_canvas = args.channel(0);
  std::shared_ptr<Channel> on_job = args.channel(1);
  std::shared_ptr<Channel> on_project = args.channel(2);

  std::shared_ptr<Initialization> init = managed<Initialization>(*app, "Initialization");
  auto ready = co_await init->wait();
  // CO_TRY returns the readiness wait's error before any channel slot is filled, so a failed
  // start-up stores nothing.
  CO_TRY(std::move(ready));

  managed<CanvasChannel>(*app, "the canvas channel")->fill(std::move(on_canvas));
  managed<JobChannel>(*app, "the job channel")->fill(std::move(on_job));
  managed<ProjectChannel>(*app, "the project channel")->fill(std::move(on_project));

  // The state is read after the slots are filled, so a change published after this point goes to
  // the new channels.
  StartupState state;
  state.canvas = managed<desktop::Desktop>(*app, "Desktop")->canvas_state();
  state.jobs = managed<Processing>(*app, "the processing table")->jobs();
  co_return nlohmann::ordered_json(state);
}

}  // namespace lifecycle
}  // namespace tovana::app
