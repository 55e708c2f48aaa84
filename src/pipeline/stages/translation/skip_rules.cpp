/*
 * Decides which lines and pages the translation stage handles, reading only the snapshot. covers
 * tests a line's own scope and falls back to the region it was recognized from. has_lines builds
 * the page's line list, which applies covers to each content. skip lets any page listed in the
 * run's script through before it asks has_lines.
 */
#include "pipeline/stages/translation/skip_rules.hpp"

#include "base/try.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "scene/semantics.hpp"

namespace tovana::pipeline::stages::translation {

tl::expected<bool, ErrorChain> covers(const StageInput& input, const scene::EntityId& entity) {
  const bool in = TRY(in_scope(input, entity));
  if (in) return true;
  const auto relation =
      TRY(input.snapshot.relation_from(scene::semantics::kRecognizedFrom, entity));
  // A content with no recognized-from relation gets no second chance.
  if (!relation) return false;
  return in_scope(input, relation->value().target);
}

tl::expected<bool, ErrorChain> has_lines(const StageInput& input) {
  const auto edition = TRY(scene::LanguageTag::create(input.language));
  const auto found = TRY(tovana::translate::lines(input.snapshot, input.page, edition, input));
  return !found.empty();
}

tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  if (input.script && input.script->pages && input.script->pages->count(input.page) != 0) {
    return false;
  }
  // A page is skipped exactly when the line list is empty.
  const bool lines = TRY(has_lines(input));
  return !lines;
}

}  // namespace tovana::pipeline::stages::translation
