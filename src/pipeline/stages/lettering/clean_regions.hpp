#pragma once
// What the cleaning of one page needs to know about its text regions before it starts: which of
// them the run covers, their boxes, which carry a translation in the run's edition, which were
// drawn by hand, which have every line turned off, and the role of the text read from each.
//
//   auto regions = co_await clean::Regions::of(input, source);
//   page::clean::clean({page, layout, regions->regions, text_free, regions->clean_sound_effects});
//
// A region is left as it is (`leave`) when all its lines are off, or when it is neither
// translated nor drawn by hand: a drawn region is cleaned even without a translation, since the
// user outlined it to have it cleaned. A text region without geometry, or with no point, is in
// none of the lists.
#include "page/clean.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "resize/image.hpp"
#include "runtime/task.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

using RegionBox = ::tovana::page::Box;
// A text region and its box.
using TextRegion = std::pair<scene::EntityId, RegionBox>;

// The smallest and largest x and y over the points, narrowed to floats after taking the extremes;
// a coordinate that is not a number is passed over. None without a point.
std::optional<RegionBox> region_box(const scene::Geometry& geometry);

// The page's text regions that the input's scope covers, in the order of the page's descendants.
tl::expected<std::vector<TextRegion>, ErrorChain> text_regions(const StageInput& input);
// The boxes of every panel region of the page, whatever the scope.
tl::expected<std::vector<RegionBox>, ErrorChain> panel_regions(const StageInput& input);
// The text regions read into a content whose layer in the input's edition has a translation that
// is not blank.
tl::expected<std::set<scene::EntityId>, ErrorChain> translated_regions(const StageInput& input);
// The text regions read into at least one content of the edition, every such content having all
// its layers hidden. A content without a layer in the edition does not count as off.
tl::expected<std::set<scene::EntityId>, ErrorChain> off_regions(const StageInput& input);

// The regions of one page as the cleaner takes them.
class Regions {
 public:
  Regions(std::vector<::tovana::page::clean::Region> regions, std::vector<TextRegion> text_regions,
          resize::Grey8 grey, bool clean_sound_effects)
      : regions(std::move(regions)),
        text_regions(std::move(text_regions)),
        grey(std::move(grey)),
        clean_sound_effects(clean_sound_effects) {}

  // Gathers them from the input's snapshot; the source is the page's own image. Sound effects
  // are cleaned unless the stage context's setting keeps them, and always without a context.
  // The input and the source must outlive the await.
  static runtime::Task<tl::expected<Regions, ErrorChain>> of(const StageInput& input,
                                                             const resize::AnyImage& source);

  // One per text region of text_regions, in its order; `index` is the position there and `kind`
  // the role of the text read from the region (without the role prefix).
  std::vector<::tovana::page::clean::Region> regions;
  std::vector<TextRegion> text_regions;
  // The source in 8-bit grey.
  resize::Grey8 grey;
  bool clean_sound_effects = true;
};

}  // namespace tovana::pipeline::stages::service::clean
