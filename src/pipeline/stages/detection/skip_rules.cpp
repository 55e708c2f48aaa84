/*
 * Decides from the snapshot alone whether detection can be passed over, first by the page's
 * segmentation mark, then by text regions in scope.
 */
#include "pipeline/stages/detection/skip_rules.hpp"

#include "base/try.hpp"
#include "pipeline/stages/detection/segmented.hpp"
#include "scene/components/analysis.hpp"

namespace tovana::pipeline::stages::detection {

tl::expected<bool, ErrorChain> is_text_region(const scene::Snapshot& snapshot,
                                              const scene::EntityId& entity) {
  auto region = TRY(snapshot.component<scene::Region>(entity));
  return region.has_value() && region->kind.text() == scene::RegionKind::kText;
}

tl::expected<bool, ErrorChain> skip(const StageInput& input) {
  const scene::Snapshot& snapshot = input.snapshot;
  // The mark is consulted only for a whole-page run; a region or entity scope always goes on to
  // the text-region search.
  if (!input.region && !input.entities) {
    const bool current = TRY(segmented::segmented_as_masked(snapshot, input.page));
    if (current) return true;
  }
  const auto below = TRY(snapshot.descendants(input.page));
  for (const scene::EntityId& entity : below) {
    // Entities outside the scope are passed over, so a text region elsewhere on the page does not
    // skip a region run.
    const bool in = TRY(in_scope(input, entity));
    if (!in) continue;
    const bool text = TRY(is_text_region(snapshot, entity));
    if (text) return true;
  }
  return false;
}

}  // namespace tovana::pipeline::stages::detection
