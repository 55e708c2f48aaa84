// GCC 12 takes the inactive alternative of an origin inside a copied geometry for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/reading/skip_rules.hpp"

#include "base/try.hpp"
#include "pipeline/stages/detection/skip_rules.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

namespace tovana::pipeline::stages::ocr {

// Every in-scope text region yields one target per recognized line still lacking source text, so a
// region with two such lines gives two targets sharing its geometry.
tl::expected<std::vector<OcrTarget>, ErrorChain> targets(const StageInput& input) {
  const scene::Snapshot& snapshot = input.snapshot;
  std::vector<OcrTarget> found;
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(detection::is_text_region(snapshot, entity));
    if (!text) continue;
    const auto geometry = TRY(snapshot.component<scene::Geometry>(entity));
    // A text region without geometry fails the whole call, even if none of its lines would have
    // needed reading.
    if (!geometry) {
      return tl::make_unexpected(
          ErrorChain(fmt::format("text region {} has no geometry", entity.to_string())));
    }
    for (const auto& relation :
         snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity)) {
      const scene::EntityId line = relation.value().source;
      const auto source = TRY(snapshot.component<scene::SourceText>(line));
      // Any present source text, whether user-written or read earlier, keeps the line from being
      // read again.
      if (source) continue;
      found.push_back(OcrTarget{entity, line, *geometry});
    }
  }
  return found;
}

tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  // Errors from targets propagate; otherwise the page is skipped exactly when no target is found.
  const auto found = TRY(targets(input));
  return found.empty();
}

}  // namespace tovana::pipeline::stages::ocr
