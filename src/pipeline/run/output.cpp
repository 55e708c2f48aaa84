/*
 * Wraps the producer check and the edit's finish so that either failure comes back through TRY as
 * the stage's ErrorChain.
 */
#include "pipeline/run/output.hpp"

#include "base/try.hpp"

namespace tovana::pipeline::stages {

tl::expected<scene::Generation, ErrorChain> generation(std::string_view producer,
                                                       std::string detail) {
  auto id = TRY(scene::ProducerId::create(producer));
  return scene::Generation{std::move(id), std::move(detail), std::nullopt};
}

tl::expected<scene::Patch, ErrorChain> finish(scene::Edit edit) {
  auto patch = TRY(std::move(edit).finish());
  return patch;
}

}  // namespace tovana::pipeline::stages
