#pragma once
// Lettering the translations of one cleaned page. `typeset_page` gathers, for each text region,
// the translations of the layers presenting what was read from it, picks the target language's
// lettering font and has page analysis place them; a region it cannot place is noted as left as
// it was (`no_area`). A region whose lettering this run removed, on a page with a text-free
// image, is lettered as its removed ink was set (`columns::as_set`): in that typography and box,
// with the column layout's replacement text when it has one.
//
//   clean::Lettering lettering(language, panels, page, cleaned, text_free);
//   auto lettered = clean::typeset_page(input, regions, layout, cleaned_page, origin, lettering);
#include "page/imaging.hpp"
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/stage_input.hpp"
#include "pipeline/stages/lettering/clean_regions.hpp"
#include "pipeline/stages/lettering/columns.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/provenance.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::pipeline::stages::service::clean {

// The lettering context of one page, built by the cleaning stage.
class Lettering {
 public:
  Lettering(std::string language, std::vector<RegionBox> panels, ::tovana::page::Rgb8 page,
            std::set<scene::EntityId> cleaned, std::optional<::tovana::page::Rgb8> text_free)
      : language(std::move(language)),
        panels(std::move(panels)),
        page(std::move(page)),
        cleaned(std::move(cleaned)),
        text_free(std::move(text_free)) {}

  // The measured lettering of a region this run cleaned; none for any other region, or without
  // a text-free image of the page's size, which leaves the region to the general placement.
  // `grey` is the cleaned page and `others` the boxes of the other regions being lettered.
  std::optional<RegionLettering> as_set(const ::tovana::page::Grey8& grey,
                                        const scene::EntityId& region, const RegionBox& bounds,
                                        std::string_view translation, std::string_view source,
                                        const scene::Origin& origin,
                                        std::span<const RegionBox> others) const;

  // The run's target language tag as text.
  std::string language;
  // The page's panel boxes, in scene order.
  std::vector<RegionBox> panels;
  // The page before cleaning.
  ::tovana::page::Rgb8 page;
  // The text regions whose lettering this run removed.
  std::set<scene::EntityId> cleaned;
  // Only when it exists and has the page's size.
  std::optional<::tovana::page::Rgb8> text_free;
};

// One lettered text layer.
struct LetteredLayer {
  scene::EntityId layer;
  scene::Typography typography;
  RegionBox box;

  friend bool operator==(const LetteredLayer&, const LetteredLayer&) = default;
};

struct LetteredPage {
  // Every layer of every lettered region, in lettering order.
  std::vector<LetteredLayer> layers;
  // (first layer of the region's translations, text) for each region whose column layout
  // replaced the translation's text.
  std::vector<std::pair<scene::EntityId, std::string>> texts;
};

// The region's source text: that of the first content read from it whose source text is not
// blank, trimmed; empty when there is none.
tl::expected<std::string, ErrorChain> source_text(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& region);

// Letters the translations of the input's edition into the cleaned page (8-bit RGB). `layout`
// is the page's lettering plan, the one the page was cleaned with; every produced typography
// carries `origin`. Errors of the scene reads and of the placement end the page's lettering, and
// nothing is noted then.
tl::expected<LetteredPage, ErrorChain> typeset_page(const StageInput& input, const Regions& regions,
                                                    const ::tovana::page::PageLayout& layout,
                                                    const ::tovana::page::Rgb8& cleaned,
                                                    const scene::Origin& origin,
                                                    const Lettering& lettering);

}  // namespace tovana::pipeline::stages::service::clean
