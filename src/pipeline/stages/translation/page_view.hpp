#pragma once
// What a page's text regions look like to the cleaning step and to the editing commands: the box
// of each text region, the bubble it sits in, whether detection called it a sound effect, and
// the role of the text read from it.
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::service::page {

// One text region of the page, by its place in the walk of the page's descendants.
struct ViewText {
  // Position in PageView::bubbles.
  std::optional<std::size_t> bubble;
  ::tovana::page::Box bounds;
  bool sfx = false;

  friend bool operator==(const ViewText&, const ViewText&) = default;
};

struct PageView {
  // The outline of every bubble holding a text region, each once, in the order first met.
  std::vector<std::vector<::tovana::page::Point>> bubbles;
  // Every text region with at least one point, in the order of the page's descendants.
  std::vector<ViewText> texts;
  // Text region to the role of the text read from it, without "dev.tovana.text.".
  std::map<scene::EntityId, std::string> roles;
};

// The smallest and largest x and y of the points, worked out in doubles and narrowed; a
// coordinate that is not a number is passed over.
::tovana::page::Box region_box(const std::vector<scene::Point>& points);

// The page's text regions. A bubble without a geometry fails the whole view ("bubble {} has no
// geometry"); any read error comes back unchanged.
tl::expected<PageView, ErrorChain> view(const scene::Snapshot& snapshot,
                                        const scene::EntityId& page);

}  // namespace tovana::pipeline::stages::service::page
