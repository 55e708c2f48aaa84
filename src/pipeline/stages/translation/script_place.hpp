#pragma once
// Lettering a page from the user's own script instead of a machine translation: which script
// line goes into which text region, and how that is written into the target edition.
//
// Lines go by position when the script gives one for every line (a LabelPlus file): into the
// free region holding the point, else the free region whose centre is nearest. Otherwise they go
// in reading order, with sound-effect lines kept apart: when there are more regions than ordinary
// lines, the surplus (sound-effect regions first, then the emptiest bubbles) is set aside for the
// sound-effect lines. Regions that get no line lose their translation and are hidden; the page
// keeps which script it was lettered from, the lines that found no region, and a request to check
// the order when the counts differ.
//
// The edit must be a user edit: the layers and contents are handed to the user, so that a later
// pipeline run leaves the script's lines alone.
#include "page/script.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/script.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/spatial.hpp"
#include "scene/edit.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline::script {

// One region a script line may go into.
struct ScriptBox {
  explicit ScriptBox(scene::EntityId content) : content(content) {}

  // The region lies in a bubble with a geometry, and its own box has a positive area.
  bool in_bubble = false;
  // The bubble outline's area over the region box's; 0 unless in_bubble.
  double fill = 0;
  // The text content read from the region.
  scene::EntityId content;
  page::Box bounds;
  bool sfx = false;
};

struct Placement {
  // (position in the candidate list, line text): ordinary lines first, then sound effects.
  std::vector<std::pair<std::size_t, std::string>> placed;
  std::vector<NotPlacedLine> not_placed;
  // (script lines, candidate regions) when they differ and lines went in reading order.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> check_order;
};

// Whether the detection is present and one of its labels has the kind.
bool labelled_sfx(const std::optional<scene::DetectionAnalysis>& detection, std::string_view kind);

// Whether the region the content was read from is labelled a sound effect; false for a content
// read from no region.
tl::expected<bool, ErrorChain> sound_effect_box(const scene::Snapshot& snapshot,
                                                const scene::EntityId& content);

// The visibility to store when a line is turned on or off: the user's, with the opacity kept.
scene::Visibility used(const std::optional<scene::Visibility>& current, bool visible);

// The page's candidate regions in the walk of its descendants: text regions found by detection,
// with at least one point and a content read from them.
tl::expected<std::vector<ScriptBox>, ErrorChain> candidates(const scene::Snapshot& snapshot,
                                                            const scene::EntityId& page);

// The assignment alone. `panels` is only consulted for reading order; `width` and `height` turn
// the lines' fractions into page pixels.
Placement assign(const std::vector<ScriptBox>& boxes,
                 const std::vector<page::script::ScriptEntry>& entries,
                 const std::vector<page::Box>& panels, std::uint32_t width, std::uint32_t height,
                 bool right_to_left);

// Places the page's script lines and writes them through the edit (see above). Panels are found
// on `grey` only when a line has no position. Read and edit errors come back unchanged, and the
// caller then drops the edit; a lack of regions is no error.
tl::expected<Placement, ErrorChain> place(scene::Edit& edit, const scene::Snapshot& snapshot,
                                          const scene::EntityId& page,
                                          const scene::LanguageTag& edition,
                                          const std::vector<page::script::ScriptEntry>& entries,
                                          const page::Grey8& grey, bool right_to_left,
                                          const FromScript& mark);

}  // namespace tovana::pipeline::script
