#pragma once
// The one interface through which the run knows the four stages, and the dispatch by stage.
//
// Before the run works a page it asks the stage's processor whether the page needs the stage at
// all (skip); only when it does not skip does it start the processor's work (process) and commit
// the patch that work yields. Processors have no state: any number of jobs may call them at once
// from any thread.
//
// process only moves its input into the returned task; no work happens before the task is first
// awaited, and the task owns everything it uses, so it may be awaited on any worker thread after
// the caller has gone.
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage.hpp"
#include "pipeline/run/stage_input.hpp"
#include "runtime/task.hpp"
#include "scene/patch.hpp"

#include <tl/expected.hpp>

#include <array>
#include <memory>
#include <string_view>

namespace tovana::pipeline::stages {

using PatchResult = tl::expected<scene::Patch, ErrorChain>;

class StageProcessor {
 public:
  virtual ~StageProcessor() = default;

  // The name the processor's work is reported under and its errors are wrapped in.
  virtual std::string_view model() const = 0;
  // True when the page needs no run of this stage. Reads only the input's snapshot.
  virtual tl::expected<bool, ErrorChain> skip(const StageInput& input) const = 0;
  virtual runtime::Task<PatchResult> process(StageInput input) const = 0;
};

// The name every one of our processors answers from model().
inline constexpr std::string_view kModel = "tovana";

// One processor per stage, in stage order (detection, ocr, translation, inpainting).
class Stages {
 public:
  using Processors = std::array<std::shared_ptr<const StageProcessor>, kStageCount>;

  // Every processor must be given.
  explicit Stages(Processors processors);

  std::string_view model(Stage stage) const { return at(stage).model(); }
  tl::expected<bool, ErrorChain> skip(Stage stage, const StageInput& input) const {
    return at(stage).skip(input);
  }
  runtime::Task<PatchResult> process(Stage stage, StageInput input) const {
    return at(stage).process(std::move(input));
  }

 private:
  const StageProcessor& at(Stage stage) const { return *processors_[index_of(stage)]; }

  Processors processors_;
};

}  // namespace tovana::pipeline::stages
