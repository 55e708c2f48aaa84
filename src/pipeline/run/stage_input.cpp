#include "pipeline/run/stage_input.hpp"

namespace tovana::pipeline::stages {

StageInput StageInput::with_script(std::optional<script::ScriptRun> run) && {
  script = std::move(run);
  return std::move(*this);
}

tl::expected<bool, ErrorChain> in_scope(const StageInput& input, const scene::EntityId& entity) {
  return scope::contains_entity(input.snapshot, input.page, input.entities.get(), input.region,
                                entity);
}

}  // namespace tovana::pipeline::stages
