#pragma once
// The events a run reports to its request's callback, in the order a page meets them.

#include "pipeline/run/stage.hpp"
#include "scene/id.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tovana::pipeline::progress {

using scene::EntityId;

// The run's plan, once, when it is set up.
struct Started {
  std::vector<EntityId> pages;
  std::vector<Stage> stages;
};
// A job passed its skip check and its processor is about to run.
struct StageStarted {
  std::string model;
  EntityId page;
  Stage stage;
};
// Sent right after StageStarted, with the same fields.
struct StageRunning {
  std::string model;
  EntityId page;
  Stage stage;
};
// A job's output was committed, or a superseded output given up.
struct StageDone {
  std::string model;
  std::chrono::nanoseconds elapsed;
  EntityId page;
  Stage stage;
};
struct StageUnchanged {
  Stage stage;
  EntityId page;
};
// Every stage of the page is done or skipped.
struct PageFinished {
  EntityId page;
};

using Progress =
    std::variant<Started, StageStarted, StageRunning, StageDone, StageUnchanged, PageFinished>;

// Shared by the run's tasks and called on the task that drives the run.
using Callback = std::shared_ptr<const std::function<void(const Progress&)>>;

inline void emit(const Callback& callback, const Progress& event) {
  if (callback && *callback) (*callback)(event);
}

}  // namespace tovana::pipeline::progress
