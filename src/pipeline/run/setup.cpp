/*
 * Builds a run's set-up in a fixed order: the operation's stages, the scope normalised against the
 * snapshot, the retouch check, then the Started report, the target language and the scheduler.
 * Every check comes before the progress emit, so a refused request reports nothing.
 */
#include "pipeline/run/setup.hpp"

#include "pipeline/run/read.hpp"

#include <algorithm>

namespace tovana::pipeline {

tl::expected<RunSetup, PipelineError> RunSetup::create(const scene::Snapshot& snapshot,
                                                       const request::Request& request,
                                                       std::size_t width) {
  const auto started = std::chrono::steady_clock::now();
  const storage::Revision base = snapshot.revision();
  std::vector<Stage> stages = TRY(request.operation.stages());
  scope::NormalizedScope normalized = TRY(scope::normalize(snapshot, request.scope, stages));

  // A retouch must name a page of the normalised scope, and the stages must include inpainting.
  // Otherwise the run is refused with an error tagged Inpainting. For example, a retouch of page B
  // under a scope of pages [A] fails.
  const bool cleans = std::find(stages.begin(), stages.end(), Stage::Inpainting) != stages.end();
  if (request.retouch) {
    const std::vector<scene::EntityId>& pages = *normalized.pages;
    const bool in_scope =
        std::find(pages.begin(), pages.end(), request.retouch->page) != pages.end();
    if (!in_scope || !cleans) {
      return make_unexpected(PipelineError(
          ErrorChain("the page to retouch is outside the cleaning scope"), Stage::Inpainting));
    }
  }

  progress::emit(request.progress, progress::Started{*normalized.pages, stages});

  std::string target =
      request.target_language ? *request.target_language : read::first_edition(snapshot).text();
  Scheduler scheduler(*normalized.pages, stages, width, request.translate_in_order);
  const bool ocr = std::find(stages.begin(), stages.end(), Stage::Ocr) != stages.end();
  RunSetup out(started, base, std::move(stages), std::move(normalized), std::move(target),
               std::move(scheduler));
  out.includes_ocr = ocr;
  return out;
}

}  // namespace tovana::pipeline
