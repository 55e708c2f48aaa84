#pragma once
// The document shape of a page's lettering, read from a Snapshot. The scene keeps a page's text
// as plain entities, components and relations; these views name the four kinds of entity that
// make it up and follow the built-in relations between them:
//
//   view               marker                      relations followed
//   TextLayerRef       dev.tovana.layer.text       presents, fits-to, flows-in
//   TextContentRef     dev.tovana.text.content     recognized-from
//   AnalysisRegionRef  dev.tovana.analysis.region
//   GroupRef           dev.tovana.group            its children, in a page text group
//
//   const TextLayerRef layer = TRY(snapshot.text_layer(id));
//   const TextContentRef content = TRY(layer.content());
//   std::optional<SourceText> source = TRY(content.source());
//   const PageRef page = TRY(snapshot.page(page_id));
//   const std::optional<GroupRef> english = TRY(page.text_group(english_tag));
//
// A view is the snapshot's address and an entity id, copied freely and valid while the snapshot
// is. It is only made by the Snapshot operations declared in scene/snapshot.hpp, which check the
// marker first ("entity {} is not {}" with "text layout", "text content", "analysis region" or
// "group"), so a view always names an entity that carried its marker in that snapshot. A view
// holds nothing decoded: every accessor reads the snapshot again and passes on the errors of the
// reads it makes, decoding errors included.
//
// The edits that create these entities with their components and relations in one call are
// Edit::add_text_content, Edit::add_analysis_region and Edit::add_text_layer.

#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/text.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/snapshot.hpp"

#include <optional>
#include <vector>

namespace tovana::scene {

// An area of the page found by detection or drawn by the user.
class AnalysisRegionRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }

  // The region's outline; Invalid "entity {} is not geometry" when it has none.
  Result<Geometry> geometry() const;

 private:
  friend class Snapshot;
  AnalysisRegionRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// The recognised text that a text layer presents.
class TextContentRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }

  Result<std::optional<SourceText>> source() const;
  Result<std::optional<TextRole>> role() const;
  // The region the text was read from; none without a recognized-from relation.
  Result<std::optional<AnalysisRegionRef>> source_region() const;

 private:
  friend class Snapshot;
  TextContentRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// What the renderer letters.
class TextLayerRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }

  Result<std::optional<Typography>> typography() const;
  Result<std::optional<Translation>> translation() const;
  // The content it presents; Invalid "text layer {} has no content" without a presents relation.
  Result<TextContentRef> content() const;
  // The text region it is placed into; none without a fits-to relation.
  Result<std::optional<AnalysisRegionRef>> fit_target() const;
  // The bubble it flows into, and without a flows-in relation the fit target.
  Result<std::optional<AnalysisRegionRef>> automatic_target() const;

 private:
  friend class Snapshot;
  TextLayerRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// A group of layers; a page text group also carries a TextGroup with its language.
class GroupRef {
 public:
  const EntityId& id() const { return id_; }
  const Snapshot& snapshot() const { return *snapshot_; }

  // None for a plain group.
  Result<std::optional<LanguageTag>> language() const;
  // The children in order, each a text layer ("entity {} is not text layout" for one that is
  // not); Invalid "group {} is not a page text group" for a plain group.
  Result<std::vector<TextLayerRef>> text_layers() const;

 private:
  friend class Snapshot;
  GroupRef(const Snapshot& snapshot, const EntityId& id) : snapshot_(&snapshot), id_(id) {}
  const Snapshot* snapshot_;
  EntityId id_;
};

// The direct children of the page's root that carry a TextGroup whose tag is exactly `language`
// (bytes compared, no case folding), in child order, decoded from `state` with `check`. Both the
// snapshot's and the edit's lookup of a page text group go through it; each words its own error
// for more than one match. EntityNotFound when `page` is not a page of the state.
Result<std::vector<EntityId>> page_text_groups(const State& state, const EntityId& page,
                                               const LanguageTag& language,
                                               const ReferenceContext& check);

}  // namespace tovana::scene
