/*
 * Rebuilds a page's plan after a change by reusing whatever the change left alone. recompile first
 * checks three things: the previous plan carries the parts only compile fills in, the fonts are
 * equal, and the structure is untouched. If any check fails it gives none. It then shares the
 * balloon placements out again if a share's dependencies were touched. Next it drafts again each
 * layer that was touched or whose text placement moved, and copies every other layer. The page's
 * dependency set is kept when nothing feeding it changed; otherwise it is rebuilt as the union of
 * the structure, the shares and the drafts.
 */
#include "renderer/frame/recompile.hpp"

#include "base/try.hpp"
#include "renderer/frame/compile_page.hpp"

namespace tovana::renderer {
namespace {

bool same_placement(const PlacementMap& before, const PlacementMap& after,
                    const scene::EntityId& layer) {
  const auto was = before.find(layer), is = after.find(layer);
  // If either map lacks the layer, the placements agree only when both lack it.
  if (was == before.end() || is == after.end()) return (was == before.end()) == (is == after.end());
  const ResolvedPlacement& a = was->second;
  const ResolvedPlacement& b = is->second;
  // The lists are compared by value, so two equal lists made separately still count as the same
  // placement.
  return a.geometry == b.geometry && a.frame == b.frame && a.outline == b.outline &&
         *a.dependencies == *b.dependencies;
}

bool touches_shares(const BalloonShares& shares, const AffectedDependencies& affected) {
  for (const auto& [balloon, share] : shares) {
    // One touched share is enough for the caller to share out every placement again.
    if (affected.intersects(*share->dependencies)) return true;
  }
  return false;
}

// Whether the balloons and their lists are the same, so that the page's set is too.
bool same_lists(const BalloonShares& before, const BalloonShares& after) {
  if (before.size() != after.size()) return false;
  // Walks both maps in step, so a different balloon at any position ends the comparison as
  // unequal.
  for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b) {
    if (a->first != b->first) return false;
    const RenderDependencies& x = a->second->dependencies;
    const RenderDependencies& y = b->second->dependencies;
    // Equal pointers mean the very same shared list, so the element-by-element comparison runs
    // only for distinct lists.
    if (x != y && *x != *y) return false;
  }
  return true;
}

}  // namespace

expected<std::optional<CompiledPage>, Error> recompile(const CompiledPage& previous,
                                                       const TypesettingConfig& typesetting,
                                                       const scene::Snapshot& snapshot,
                                                       const AffectedDependencies& affected) {
  using Out = std::optional<CompiledPage>;
  // Only compile fills in all three; without them there is nothing to check the change against.
  if (!previous.structure || !previous.placements || !previous.shares) return Out();
  if (previous.fonts != typesetting.fonts || affected.intersects(*previous.structure))
    return Out();
  auto tag = scene::LanguageTag::create(previous.language);
  // The plan keeps the language as text; if that text no longer parses, the result is an error
  // rather than a fallback to a full compile.
  if (!tag) return tl::make_unexpected(Error(std::move(tag).error()));
  const scene::AssetRole source = TRY(scene::AssetRole::create(scene::AssetRole::kSource));

  std::shared_ptr<const PlacementMap> placements = previous.placements;
  std::shared_ptr<const BalloonShares> shares = previous.shares;
  const bool placed_again = touches_shares(*previous.shares, affected);
  if (placed_again) {
    auto made = std::make_shared<BalloonShares>();
    const compilation::ShareReuse reuse{*previous.shares, affected};
    PlacementMap placed =
        TRY(compilation::balloon_placements(snapshot, previous.page, *tag, nullptr, *made, &reuse));
    placements = std::make_shared<const PlacementMap>(std::move(placed));
    shares = std::move(made);
  }
  // The page's set is the union of the structure, the balloons' lists and the drafts' own, so it
  // stays as it was while none of those changed.
  bool same_dependencies = !placed_again || same_lists(*previous.shares, *shares);

  Traversal traversal(snapshot, previous.page, previous.width, previous.height, source, *tag,
                      typesetting.fonts, placements);
  // Size and page come from the previous plan, but the revision comes from the snapshot, so the
  // result names the state it answers for.
  CompiledPage out(previous.language, snapshot.revision().value(), previous.page, previous.width,
                   previous.height);
  out.layers.reserve(previous.layers.size());
  for (const LayerDraft& before : previous.layers) {
    bool again = affected.intersects(*before.dependencies);
    // A text's own items include its balloon's, so a moved placement is normally caught above;
    // comparing the placements keeps that from resting on the lists alone.
    if (!again && placed_again && std::holds_alternative<TextDraftMetadata>(before.metadata))
      again = !same_placement(*previous.placements, *placements, before.entity);
    if (!again) {
      out.layers.push_back(before);
      continue;
    }
    // The page's own image depends on nothing outside the structure.
    if (!before.place) return Out();
    DependencySet own;
    std::optional<LayerDraft> draft =
        TRY(traversal.draft_again(*before.place, before.entity, before.group_path, own));
    // A new diagnostic or structure item means a full compile would give a different plan, so the
    // partial result is dropped.
    if (!draft || draft->metadata.index() != before.metadata.index() ||
        traversal.has_diagnostics() || !traversal.structure().empty()) {
      return Out();
    }
    // A redrafted layer that read other items changes the page's union, which must then be
    // rebuilt.
    if (*draft->dependencies != *before.dependencies) same_dependencies = false;
    out.layers.push_back(*std::move(draft));
  }

  // Copied unchanged because any new diagnostic has already made recompile give none above.
  out.diagnostics = previous.diagnostics;
  if (same_dependencies) {
    out.dependencies = previous.dependencies;
  } else {
    DependencySet all;
    all.add_all(*previous.structure);
    for (const auto& [balloon, share] : *shares)
      all.add_all(*share->dependencies);
    for (const LayerDraft& draft : out.layers)
      all.add_all(*draft.dependencies);
    out.dependencies = all.freeze();
  }
  out.structure = previous.structure;
  out.placements = std::move(placements);
  out.shares = std::move(shares);
  out.fonts = typesetting.fonts;
  return Out(std::move(out));
}

}  // namespace tovana::renderer
