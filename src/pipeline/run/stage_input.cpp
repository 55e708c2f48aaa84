/*
 * Helpers over a StageInput. in_scope forwards to scope::contains_entity, script_page checks the
 * script's page map, and source_image fetches the page's source image through the shared cache.
 */
#include "pipeline/run/stage_input.hpp"

#include <fmt/format.h>

namespace tovana::pipeline::stages {

StageInput StageInput::with_script(std::optional<script::ScriptRun> run) && {
  script = std::move(run);
  return std::move(*this);
}

tl::expected<bool, ErrorChain> in_scope(const StageInput& input, const scene::EntityId& entity) {
  return scope::contains_entity(input.snapshot, input.page, input.entities.get(), input.region,
                                entity);
}

bool script_page(const StageInput& input) {
  // False with no script run or no page map. A page key with an empty line list still counts.
  return input.script && input.script->pages && input.script->pages->contains(input.page);
}

runtime::Task<tl::expected<images::SharedImage, ErrorChain>> source_image(const StageInput& input) {
  auto source = co_await input.images->get(input.snapshot, "source", input.page);
  if (!source) co_return tl::make_unexpected(std::move(source).error());
  // An empty result from the cache means the page has no source image, and it becomes an error
  // here.
  if (!*source) {
    co_return tl::make_unexpected(
        ErrorChain(fmt::format("page {} has no source image", input.page.to_string())));
  }
  co_return *std::move(source);
}

}  // namespace tovana::pipeline::stages
