#pragma once
// What the detection stage writes into a page: one analysis region per detection, a line (text
// content and text layer) read from every text region, and the links from dialogue text to the
// bubble that holds it.
//
// All writes go through the stage's one pipeline edit and carry its generation; nothing is rolled
// back on failure, since the stage drops the whole edit. The order within a stage:
//
//   TRY(remove_previous_regions(input, edit, generation));
//   const LayoutDetections kept = keep_in_region(all, bounds);       // a region scope only
//   const PageRegions regions = TRY(write_regions(snapshot, edit, page, language, kept, gen));
//   TRY(link_dialogue_regions(edit, regions));
#include "page/types.hpp"
#include "pipeline/run/error.hpp"
#include "pipeline/run/scope.hpp"
#include "pipeline/run/stage_input.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/text.hpp"
#include "scene/edit.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::stages::detection {

inline constexpr std::string_view kTextKind = "text";
inline constexpr std::string_view kBubbleKind = "bubble";
inline constexpr std::string_view kPanelKind = "panel";

// Where a detection's mask lies on the page, in whole pixels.
struct MaskBounds {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MaskBounds&, const MaskBounds&) = default;
};

// One detection of a page. Not an aggregate: lists of them travel through coroutines.
class LayoutDetection {
 public:
  LayoutDetection() = default;
  LayoutDetection(std::string kind, std::vector<std::uint8_t> mask, MaskBounds bounds,
                  page::Box rect)
      : kind(std::move(kind)), mask(std::move(mask)), bounds(bounds), rect(rect) {}

  // For a text: the position, in the same list, of the bubble that holds it.
  std::optional<std::size_t> parent;
  // "text", "bubble", "panel" or any other label of the segmentation, compared exactly.
  std::string kind;
  // bounds.width x bounds.height bytes, row after row; 0 is outside. A mask of another size is
  // skipped by the text mask.
  std::vector<std::uint8_t> mask;
  MaskBounds bounds;
  // The bubble's polygon in page pixels; required for a bubble, empty otherwise.
  std::vector<page::Point> outline;
  // The box in page pixels.
  page::Box rect;
  // From 0 to 1; anything else is refused when the region is written.
  float confidence = 1;
  bool sfx = false;

  friend bool operator==(const LayoutDetection&, const LayoutDetection&) = default;
};

// A page's detections, bubbles first, then texts, then panels, with the page size they were made
// for.
class LayoutDetections {
 public:
  LayoutDetections() = default;
  LayoutDetections(std::vector<LayoutDetection> detections, std::uint32_t width,
                   std::uint32_t height)
      : detections(std::move(detections)), width(width), height(height) {}

  std::vector<LayoutDetection> detections;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What write_regions made, for link_dialogue_regions.
struct WrittenText {
  // Index into PageRegions::bubbles.
  std::optional<std::size_t> bubble;
  scene::EntityId region;
  scene::EntityId layer;
};
struct PageRegions {
  std::vector<scene::EntityId> bubbles;
  std::vector<WrittenText> texts;
};

// The region kind of a label: text, bubble, panel, else unknown.
std::string_view region_kind(std::string_view label);

// Removes, within the input's scope, the regions an earlier run of the generation's producer
// made on the page, with the text contents read from them and the layers presenting those. The
// user's regions and lines, and another producer's, stay. Errors of the reads, the scope test and
// the removals come back unchanged.
tl::expected<void, ErrorChain> remove_previous_regions(const StageInput& input, scene::Edit& edit,
                                                       const scene::Generation& generation);

// The detections whose box overlaps the region with positive area, in order, each parent
// renumbered to its new place and dropped when the parent itself was not kept.
LayoutDetections keep_in_region(const LayoutDetections& all, const scope::Bounds& region);

// Writes every detection as a region at the end of the page and every text as a line in the
// language's text group. A failure comes back as "failed to write {kind} detection {index}" over
// the step's own message.
tl::expected<PageRegions, ErrorChain> write_regions(const scene::Snapshot& snapshot,
                                                    scene::Edit& edit, const scene::EntityId& page,
                                                    const scene::LanguageTag& language,
                                                    const std::vector<LayoutDetection>& detections,
                                                    const scene::Generation& generation);

// A text inside a bubble flows into it; a text outside bubbles fits to its own region. The first
// refusal of the edit comes back unchanged.
tl::expected<void, ErrorChain> link_dialogue_regions(scene::Edit& edit, const PageRegions& regions);

}  // namespace tovana::pipeline::stages::detection
