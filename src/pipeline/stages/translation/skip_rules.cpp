// GCC 12 takes the inactive alternative of an origin inside a copied geometry for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/translation/skip_rules.hpp"

#include "base/try.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tovana::pipeline::stages {
namespace {

tl::expected<bool, ErrorChain> is_text_region(const scene::Snapshot& snapshot,
                                              const scene::EntityId& entity) {
  auto region = TRY(snapshot.component<scene::Region>(entity));
  return region.has_value() && region->kind.text() == scene::RegionKind::kText;
}

}  // namespace

tl::expected<bool, ErrorChain> detection::skip(const StageInput& input) {
  const scene::Snapshot& snapshot = input.snapshot;
  if (!input.region && !input.entities) {
    const bool current = TRY(segmented::segmented_as_masked(snapshot, input.page));
    if (current) return true;
  }
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(is_text_region(snapshot, entity));
    if (text) return true;
  }
  return false;
}

tl::expected<std::vector<ocr::OcrTarget>, ErrorChain> ocr::targets(const StageInput& input) {
  const scene::Snapshot& snapshot = input.snapshot;
  std::vector<OcrTarget> found;
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(is_text_region(snapshot, entity));
    if (!text) continue;
    const auto geometry = TRY(snapshot.component<scene::Geometry>(entity));
    if (!geometry) {
      return tl::make_unexpected(
          ErrorChain(fmt::format("text region {} has no geometry", entity.to_string())));
    }
    for (const auto& relation :
         snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity)) {
      const scene::EntityId line = relation.value().source;
      const auto source = TRY(snapshot.component<scene::SourceText>(line));
      if (source) continue;
      found.push_back(OcrTarget{entity, line, *geometry});
    }
  }
  return found;
}

tl::expected<bool, ErrorChain> ocr::skip(const StageInput& input) {
  const auto found = TRY(targets(input));
  return found.empty();
}

tl::expected<bool, ErrorChain> translation::covers(const StageInput& input,
                                                   const scene::EntityId& entity) {
  const bool in = TRY(in_scope(input, entity));
  if (in) return true;
  const auto relation =
      TRY(input.snapshot.relation_from(scene::semantics::kRecognizedFrom, entity));
  if (!relation) return false;
  return in_scope(input, relation->value().target);
}

tl::expected<bool, ErrorChain> translation::has_lines(const StageInput& input) {
  const auto edition = TRY(scene::LanguageTag::create(input.language));
  const auto found = TRY(tovana::translate::lines(input.snapshot, input.page, edition, input));
  return !found.empty();
}

tl::expected<bool, ErrorChain> translation::skip(const StageInput& input) {
  if (input.script && input.script->pages && input.script->pages->count(input.page) != 0) {
    return false;
  }
  const bool lines = TRY(has_lines(input));
  return !lines;
}

}  // namespace tovana::pipeline::stages
