/*
 * Carries out the detection stage's writes into the scene edit. remove_previous_regions gathers
 * the producer's in-scope regions, the text contents recognized from them and the layers
 * presenting those, deduplicates the list and removes it. keep_in_region filters detections by box
 * and renumbers their parent links. write_regions writes the detections in list order through
 * write_one, mapping each bubble's list index to its place in PageRegions::bubbles. That mapping
 * is filled only as bubbles are written, so a text finds its bubble only when the bubble comes
 * earlier in the list. link_dialogue_regions then turns the returned PageRegions into relations.
 */
#include "pipeline/stages/detection/detection_output.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"
#include "pipeline/stages/detection/collect.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace tovana::pipeline::stages::detection {
namespace {

using scene::EntityId;

// Whether the entity's creator is a generation of `producer`.
scene::Result<bool> made_by(const scene::Snapshot& snapshot, const EntityId& id,
                            const scene::ProducerId& producer) {
  const std::optional<scene::EntityOrigin> origin =
      TRY(snapshot.component<scene::EntityOrigin>(id));
  // An entity with no recorded origin is never counted as the producer's.
  if (!origin) return false;
  // A null generation means the origin is not a generation, so it counts as not made by the
  // producer.
  const scene::Generation* generation = origin->origin.generation();
  return generation != nullptr && generation->producer == producer;
}

// A bubble keeps its outline as a polygon. Other kinds become rectangles whose sides are at least
// 1, so a degenerate box such as x0 = x1 = 10 still gives a 1-pixel-wide rectangle.
scene::Geometry geometry_of(const LayoutDetection& d) {
  if (d.kind == kBubbleKind) {
    std::vector<scene::Point> points;
    points.reserve(d.outline.size());
    for (const page::Point& p : d.outline)
      points.push_back({double{p.x}, double{p.y}});
    return scene::Geometry{scene::Origin::user(), std::move(points)};
  }
  const float width = std::max(d.rect.x1 - d.rect.x0, 1.0F);
  const float height = std::max(d.rect.y1 - d.rect.y0, 1.0F);
  return scene::Geometry::rectangle(d.rect.x0, d.rect.y0, width, height);
}

// Turns a scene result into an ErrorChain with `message` as context. A void result becomes an
// empty success.
template <class T>
tl::expected<T, ErrorChain> within(scene::Result<T> result, std::string_view message) {
  if (!result) return tl::make_unexpected(ErrorChain(result.error()).context(std::string(message)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// text is set only for text detections.
struct Written {
  EntityId region;
  std::optional<WrittenText> text;
};

// Creates the region first, then sets its geometry, Region and analysis. Text detections also get
// a content, a layer and a RecognizedFrom relation.
tl::expected<Written, ErrorChain> write_one(scene::Edit& edit, const EntityId& page,
                                            const scene::LanguageTag& language,
                                            const LayoutDetection& d,
                                            const std::optional<EntityId>& group,
                                            const std::optional<std::size_t>& bubble) {
  const EntityId region = TRY(
      within(edit.add_entity(page, scene::Position::Last{}), "failed to create a detected region"));
  const scene::RegionKind kind = scene::RegionKind::builtin(region_kind(d.kind));
  // A polygon needs at least three points. The entity already exists here, but the stage drops the
  // whole edit on failure.
  if (d.kind == kBubbleKind && d.outline.size() < 3)
    return tl::make_unexpected(ErrorChain("bubble detection without an outline"));
  TRY(within(edit.set(region, geometry_of(d)), "failed to set detected region geometry"));
  const scene::Region value{scene::Origin::user(), kind, d.kind};
  TRY(within(edit.set(region, value), "failed to set detected region metadata"));
  // The detection's kind is the first label, with its confidence. An sfx detection adds a second
  // label at full confidence.
  scene::DetectionAnalysis analysis{scene::Origin::user(), {{kind, d.confidence}}};
  if (d.sfx) analysis.labels.push_back({scene::RegionKind::builtin(scene::RegionKind::kSfx), 1.0F});
  TRY(within(edit.set(region, analysis), "failed to set detection analysis"));
  // Bubbles, panels and unknown labels stop here and get no text line.
  if (d.kind != kTextKind) return Written{region, std::nullopt};

  // Errors from these two calls come back without an added message, unlike the steps above.
  const EntityId content = TRY(edit.add_text_content(page, scene::Position::Last{}));
  const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Paragraph,
                                 std::nullopt};
  const EntityId layer =
      TRY(edit.add_text_layer(page, language, scene::Position::Last{}, content, layout));
  TRY(within(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), content, region),
             "failed to associate detected text content with its region"));
  // Without a group, the layer stays where add_text_layer placed it.
  if (group) {
    TRY(within(edit.move_entity(layer, *group, scene::Position::Last{}),
               "failed to place the detected text layer in its group"));
  }
  return Written{region, WrittenText{bubble, region, layer}};
}

}  // namespace

std::string_view region_kind(std::string_view label) {
  if (label == kTextKind) return scene::RegionKind::kText;
  if (label == kBubbleKind) return scene::RegionKind::kBubble;
  if (label == kPanelKind) return scene::RegionKind::kPanel;
  return scene::RegionKind::kUnknown;
}

tl::expected<void, ErrorChain> remove_previous_regions(const StageInput& input, scene::Edit& edit,
                                                       const scene::Generation& generation) {
  const scene::Snapshot& snapshot = input.snapshot;
  const std::vector<EntityId> below = TRY(snapshot.descendants(input.page));
  std::vector<EntityId> doomed;
  for (const EntityId& id : below) {
    // The scope and producer tests run before the Region check, so only the producer's in-scope
    // regions are removed, never the user's.
    const bool in = TRY(in_scope(input, id));
    if (!in) continue;
    const bool ours = TRY(made_by(snapshot, id, generation.producer));
    if (!ours) continue;
    const std::optional<scene::Region> region = TRY(snapshot.component<scene::Region>(id));
    if (!region) continue;
    doomed.push_back(id);
    // Each content read from the region is removed, together with every layer presenting it.
    for (const scene::RelationRef read :
         snapshot.relations_to_as(scene::semantics::kRecognizedFrom, id)) {
      const EntityId content = read.value().source;
      doomed.push_back(content);
      for (const scene::RelationRef shown :
           snapshot.relations_to_as(scene::semantics::kPresents, content))
        doomed.push_back(shown.value().source);
    }
  }
  // One content can be reached from several regions, so the list is sorted and deduplicated before
  // removal.
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (const EntityId& id : doomed) {
    // An entity below one removed before it has gone with that subtree already.
    if (!edit.state().contains_entity(id)) continue;
    TRY(edit.remove_entity(id));
  }
  return {};
}

LayoutDetections keep_in_region(const LayoutDetections& all, const scope::Bounds& region) {
  std::vector<collect::DetectionBox> boxes;
  boxes.reserve(all.detections.size());
  for (const LayoutDetection& detection : all.detections) {
    const page::Box& r = detection.rect;
    boxes.push_back({r.x0, r.y0, r.x1, r.y1});
  }
  // Maps an index in `all` to its index in `kept`. A parent is found only if it was kept earlier
  // in this loop.
  std::map<std::size_t, std::size_t> renumbered;
  // The page size is carried over unchanged.
  LayoutDetections kept({}, all.width, all.height);
  for (std::size_t i : collect::in_region(boxes, 0, boxes.size(), region)) {
    LayoutDetection copy = all.detections[i];
    if (copy.parent) {
      auto found = renumbered.find(*copy.parent);
      // Example: with [bubble 0, text 1 parent 0], if bubble 0 falls outside the region, text 1 is
      // kept with no parent. If both are kept, the parent stays 0.
      copy.parent =
          found == renumbered.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }
    renumbered[i] = kept.detections.size();
    kept.detections.push_back(std::move(copy));
  }
  return kept;
}

tl::expected<PageRegions, ErrorChain> write_regions(const scene::Snapshot& snapshot,
                                                    scene::Edit& edit, const scene::EntityId& page,
                                                    const scene::LanguageTag& language,
                                                    const std::vector<LayoutDetection>& detections,
                                                    const scene::Generation& generation) {
  (void)generation;  // the edit stamps everything it writes with its own
  const scene::PageRef ref = TRY(snapshot.page(page));
  const std::optional<scene::GroupRef> found = TRY(ref.text_group(language));
  std::optional<EntityId> group;
  if (found) {
    const std::optional<scene::EntityOrigin> origin =
        TRY(snapshot.component<scene::EntityOrigin>(found->id()));
    // Only a group whose origin is recorded and is not the user's receives the new layers. A
    // user-made group, or a group with no origin, leaves them unmoved.
    if (origin && !origin->origin.is_user()) group = found->id();
  }

  PageRegions out;
  // Example: for [bubble, panel, bubble, text with parent 2], this holds {0→0, 2→1}, and the text
  // gets bubble 1. A parent that is not a written bubble gives no bubble.
  std::map<std::size_t, std::size_t> bubble_at;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const LayoutDetection& d = detections[i];
    std::optional<std::size_t> bubble;
    if (d.parent) {
      auto it = bubble_at.find(*d.parent);
      if (it != bubble_at.end()) bubble = it->second;
    }
    auto written = write_one(edit, page, language, d, group, bubble);
    if (!written) {
      return tl::make_unexpected(std::move(written).error().context(
          fmt::format("failed to write {} detection {}", d.kind, i)));
    }
    // Texts and bubbles are recorded. Panels and other kinds appear in neither list.
    if (written->text) {
      out.texts.push_back(*written->text);
    } else if (d.kind == kBubbleKind) {
      bubble_at[i] = out.bubbles.size();
      out.bubbles.push_back(written->region);
    }
  }
  return out;
}

tl::expected<void, ErrorChain> link_dialogue_regions(scene::Edit& edit,
                                                     const PageRegions& regions) {
  // A text in a bubble gets two relations: its region Inside the bubble and its layer FlowsIn the
  // bubble. A text outside bubbles gets its layer FitsTo its own region.
  for (const WrittenText& text : regions.texts) {
    if (text.bubble) {
      // write_regions only hands out positions it has just pushed, so this holds for its output.
      TOVANA_ASSERT(*text.bubble < regions.bubbles.size());
      const EntityId& bubble = regions.bubbles[*text.bubble];
      TRY(edit.add_relation(scene::semantics::kInside.kind(), text.region, bubble));
      TRY(edit.add_relation(scene::semantics::kFlowsIn.kind(), text.layer, bubble));
    } else {
      TRY(edit.add_relation(scene::semantics::kFitsTo.kind(), text.layer, text.region));
    }
  }
  return {};
}

}  // namespace tovana::pipeline::stages::detection
