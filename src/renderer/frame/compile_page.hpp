#pragma once
// The parts of compiling a page that are its own: checking the page's size against the
// renderer's limits, and sharing balloons out among the texts that flow into them. A single text
// gets the whole balloon; two or more get one cell each, in the order they stand in the page's
// text group.

#include "renderer/frame/affected_dependencies.hpp"
#include "renderer/frame/drafts.hpp"
#include "renderer/frame/render_dependency.hpp"
#include "renderer/text/error.hpp"
#include "scene/components/text.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovana::renderer::compilation {

// A page surface is at most this many pixels a side and in all.
inline constexpr std::uint32_t kMaxSide = 32768;
inline constexpr std::uint64_t kMaxPixels = 268'435'456;

struct PageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PageSize&, const PageSize&) = default;
};

// The page's size in whole pixels, rounded up. InvalidInput "page dimensions must be finite and
// positive", "page dimensions exceed u32" or "page surface {}x{} exceeds renderer limits".
expected<PageSize, Error> page_size(double width, double height);

// The page's text group for the language, if any: a direct child of the page. A scene error
// "page {} contains multiple text groups for {}" when there are several.
expected<std::optional<scene::EntityId>, Error> text_group(const scene::Snapshot& snapshot,
                                                           const scene::EntityId& page,
                                                           const scene::LanguageTag& language);

// The text layers of a text group, in the group's child order.
expected<std::vector<scene::EntityId>, Error> text_layers(const scene::Snapshot& snapshot,
                                                          const scene::EntityId& group);

// The placement of every text of the language's group that flows into a balloon of this page
// and has a translation to show. What each balloon's placements depend on is added to
// `dependencies`.
expected<PlacementMap, Error> balloon_placements(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 const scene::LanguageTag& language,
                                                 DependencySet& dependencies);

// The same, keeping what each balloon made in `shares` (whose lists are what `dependencies`, when
// given, receives). With an earlier pass's shares and the change since, a balloon whose texts
// flow in as they did, with the same items, and whose list the change does not touch is taken as
// it was instead of being shared out again.
struct ShareReuse {
  const BalloonShares& before;
  const AffectedDependencies& affected;
};
expected<PlacementMap, Error> balloon_placements(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 const scene::LanguageTag& language,
                                                 DependencySet* dependencies,
                                                 BalloonShares& shares,
                                                 const ShareReuse* reuse = nullptr);

}  // namespace tovana::renderer::compilation
