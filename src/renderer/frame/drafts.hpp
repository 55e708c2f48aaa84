#pragma once
// Text drafts: whether a text layer is drawn, in which box and along which balloon outline, with
// which typography (and its defaults), writing mode, alignment and fonts, and the scene items all
// of that was read from. Nothing is laid out here; the text renderer lays out the descriptor when
// its node is built.

#include "renderer/frame/placement.hpp"
#include "renderer/frame/render_dependency.hpp"
#include "renderer/text/bubble.hpp"
#include "renderer/text/error.hpp"
#include "renderer/text/text_renderer.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/snapshot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovana::renderer {

// The text a text layer shows, as the canvas learns it from the draft.
struct TextDraftMetadata {
  std::string text;
  std::optional<std::string> language;
  float angle = 0;  // degrees
  scene::WritingMode writing_mode = scene::WritingMode::Horizontal;
  std::uint8_t alignment = 0;
  friend bool operator==(const TextDraftMetadata&, const TextDraftMetadata&) = default;
};

struct TextDraft {
  TextDraft(scene::Geometry geometry, TextNodeDescriptor descriptor, TextDraftMetadata metadata,
            bubble::Frame frame)
      : geometry(std::move(geometry)),
        descriptor(std::move(descriptor)),
        metadata(std::move(metadata)),
        frame(frame) {}

  // The layer's own geometry, or the placement's.
  scene::Geometry geometry;
  TextNodeDescriptor descriptor;
  TextDraftMetadata metadata;
  // The text box: its x, y, width and height are the layer's bounds, its angle the layer's.
  bubble::Frame frame;
};

// The placements compiling shares out among texts flowing into balloons, by text layer.
using PlacementMap = std::map<scene::EntityId, ResolvedPlacement>;

// What sharing out one balloon made, with what it was made from: the texts flowing into it in
// order, each with where it wants its cell and the items its flow was read from; the balloon's
// list of items; and the placements it gave.
struct BalloonShare {
  std::vector<scene::EntityId> layers;
  std::vector<std::optional<bubble::Point>> anchors;  // page pixels
  std::vector<std::vector<RenderDependency>> seed_items;
  RenderDependencies dependencies;
  std::vector<std::pair<scene::EntityId, ResolvedPlacement>> placements;
};
using BalloonShares = std::map<scene::EntityId, std::shared_ptr<const BalloonShare>>;

// What a text draft reads besides the layer itself.
struct TextDraftContext {
  TextDraftContext(const scene::Snapshot& snapshot, scene::EntityId page,
                   const PlacementMap& placements, const std::vector<std::string>& fonts)
      : snapshot(snapshot), page(page), placements(placements), fonts(fonts) {}

  const scene::Snapshot& snapshot;
  scene::EntityId page;
  const PlacementMap& placements;
  // The typesetting font list, tried after the layer's own family.
  const std::vector<std::string>& fonts;
};

namespace drafts {

// Every margin of a text box.
inline constexpr float kMargin = 12.0f;
inline constexpr float kMinimumSize = 4.0f;
inline constexpr float kLineHeight = 1.2f;

// The draft of a text layer, or none when it is not drawn: no presented line, no translation or
// a blank one, or no box (neither own geometry nor placement, or a geometry without frame).
// Dependencies read on the way are added to `dependencies` whether or not a draft results.
expected<std::optional<TextDraft>, Error> text_draft(const TextDraftContext& context,
                                                     const scene::EntityId& layer,
                                                     const scene::TextLayout& layout,
                                                     DependencySet& dependencies);

// Whether the text is empty once white space is trimmed at both ends.
bool blank(std::string_view text);

}  // namespace drafts
}  // namespace tovana::renderer
