#pragma once
// The built-in relation kinds and the region kinds the schema rules compare with.

#include "scene/components/analysis.hpp"
#include "scene/components/structure.hpp"

#include <string_view>

namespace tovana::scene::semantics {

// One built-in relation kind, by its constant name.
struct RelationSpec {
  std::string_view name;

  // The kind; the names below are valid, so a failure is a programming fault.
  RelationKind kind() const;
};

// Between two analysis regions with geometry; any number per source.
inline constexpr RelationSpec kInside{"dev.tovana.relation.inside"};
// A text layer placed into a text region; at most one per text layer.
inline constexpr RelationSpec kFitsTo{"dev.tovana.relation.fits-to"};
// A text layer flowed into a bubble region; at most one per text layer.
inline constexpr RelationSpec kFlowsIn{"dev.tovana.relation.flows-in"};
// A text layer showing a text content; at most one per text layer.
inline constexpr RelationSpec kPresents{"dev.tovana.relation.presents"};
// A text content read from an analysis region; at most one per text content.
inline constexpr RelationSpec kRecognizedFrom{"dev.tovana.relation.recognized-from"};

inline constexpr std::string_view kTextRegion = "dev.tovana.region.text";
inline constexpr std::string_view kBubbleRegion = "dev.tovana.region.bubble";

// A built-in region kind by its name; a failure is a programming fault.
RegionKind region_kind(std::string_view name);

}  // namespace tovana::scene::semantics
