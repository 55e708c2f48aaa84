#pragma once
// Compiling a page walks its entity tree into layer drafts: one per drawable entity, in drawing
// order (depth first, pre-order; a group's content at the group's place), each with the
// descriptor its node is built from, where it goes on the page, its visibility and opacity as
// its enclosing groups make them, and the scene items it was made from. Text layers of another
// edition than the one shown are skipped with their whole group; analysis regions are not drawn.

#include "rasterizer/prepared.hpp"
#include "renderer/frame/drafts.hpp"
#include "renderer/frame/frame.hpp"
#include "renderer/frame/render_dependency.hpp"
#include "renderer/frame/retained_node.hpp"
#include "renderer/text/diagnostic.hpp"
#include "renderer/text/error.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/text.hpp"
#include "scene/snapshot.hpp"
#include "storage/ids.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovana::renderer {

// The entities of the enclosing groups, outermost first.
using GroupPath = std::shared_ptr<const std::vector<scene::EntityId>>;

// What an image draft shows (RasterLayerData) or a text draft says (TextDraftMetadata).
using DraftMetadata = std::variant<RasterLayerData, TextDraftMetadata>;

// Where the walk drafted a layer: the parent it was reached from, and the visibility and opacity
// its enclosing groups gave it before its own.
struct DraftPlace {
  scene::EntityId parent;
  bool visible = true;
  float opacity = 1;
};

struct LayerDraft {
  LayerDraft(scene::Geometry geometry, NodeDescriptor descriptor, DraftMetadata metadata,
             float opacity, bool visible, GroupPath group_path, RenderDependencies dependencies,
             scene::EntityId entity, rasterizer::Rect bounds, float angle)
      : geometry(std::move(geometry)),
        descriptor(std::move(descriptor)),
        metadata(std::move(metadata)),
        opacity(opacity),
        visible(visible),
        group_path(std::move(group_path)),
        dependencies(std::move(dependencies)),
        entity(entity),
        bounds(bounds),
        angle(angle) {}

  scene::Geometry geometry;
  NodeDescriptor descriptor;
  DraftMetadata metadata;
  float opacity;  // the entity's own times its groups'
  bool visible;   // only when the entity and all its groups are
  GroupPath group_path;
  RenderDependencies dependencies;
  scene::EntityId entity;
  rasterizer::Rect bounds;  // page pixels: an image's geometry bounds, a text's box
  float angle;              // degrees about the bounds' centre
  // Absent for the page's own image, which no walk reaches.
  std::optional<DraftPlace> place;
};

// The plan of one page at one revision in one language.
struct CompiledPage {
  CompiledPage(std::string language, std::uint64_t revision, scene::EntityId page,
               std::uint32_t width, std::uint32_t height)
      : language(std::move(language)),
        revision(revision),
        page(page),
        width(width),
        height(height) {}

  std::string language;
  std::vector<LayerDraft> layers;  // drawing order, the page's own image first
  std::vector<RenderDiagnostic> diagnostics;
  RenderDependencies dependencies;  // what the page as a whole depends on

  // What compiling again after a change reuses (recompile.hpp). The page's structure is every
  // item that decided which layers there are and in which order: the page itself and its image,
  // child lists, groups, regions and the entities that drew nothing. The placements are those
  // shared out among texts, with what they were read from balloon by balloon, and `fonts` the
// typesetting list the
  // drafts were made with. Both lists are as gathered, unordered and with repeats: they are only
  // asked whether a change touches them. Absent in a plan made elsewhere than by compile.
  std::shared_ptr<const std::vector<RenderDependency>> structure;
  std::shared_ptr<const PlacementMap> placements;
  std::shared_ptr<const BalloonShares> shares;
  std::vector<std::string> fonts;
  std::uint64_t revision;
  scene::EntityId page;
  std::uint32_t width;
  std::uint32_t height;
};

// An image draft: InvalidInput "invalid image geometry for entity {}" for a geometry without
// points, with a non-finite point, or without area.
struct ImageDraftInput {
  ImageDraftInput(scene::EntityId entity, scene::Geometry geometry, ImageNodeDescriptor descriptor,
                  RasterLayerData metadata)
      : entity(entity),
        geometry(std::move(geometry)),
        descriptor(std::move(descriptor)),
        metadata(std::move(metadata)) {}
  scene::EntityId entity;
  scene::Geometry geometry;
  ImageNodeDescriptor descriptor;
  RasterLayerData metadata;
};
expected<LayerDraft, Error> image_draft(ImageDraftInput input, bool visible, GroupPath path,
                                        float opacity, DependencySet dependencies);

class Traversal {
 public:
  Traversal(const scene::Snapshot& snapshot, scene::EntityId page, std::uint32_t width,
            std::uint32_t height, scene::AssetRole source_role, scene::LanguageTag language,
            std::vector<std::string> fonts, std::shared_ptr<const PlacementMap> placements)
      : snapshot_(snapshot),
        page_(page),
        width_(width),
        height_(height),
        source_role_(std::move(source_role)),
        language_(std::move(language)),
        fonts_(std::move(fonts)),
        placements_(std::move(placements)) {}

  // Drafts the parent's children and their subtrees, in order, after what is drafted already.
  // Any scene read error, or a draft that fails, ends the walk.
  expected<void, Error> visit_children(const scene::EntityId& parent, bool visible,
                                       const GroupPath& path, float opacity);

  // The draft of one entity the walk once drafted at `place`, read again; none when it draws
  // nothing now. What it read is added to `own` and to nothing else unless the entity is no
  // longer a drawn one: then structure() or the diagnostics may grow.
  expected<std::optional<LayerDraft>, Error> draft_again(const DraftPlace& place,
                                                         const scene::EntityId& entity,
                                                         const GroupPath& path,
                                                         DependencySet& own);

  void add_layer(LayerDraft draft) { layers_.push_back(std::move(draft)); }
  void add_diagnostic(RenderDiagnostic diagnostic) {
    diagnostics_.push_back(std::move(diagnostic));
  }
  // Everything read so far, and the part of it that is the page's structure.
  DependencySet& page_dependencies() { return page_dependencies_; }
  const DependencySet& structure() const { return structure_; }
  std::vector<RenderDependency> take_structure() { return std::move(structure_).take_items(); }
  // An item of the page's structure, which the page depends on too.
  void add_structure(RenderDependency dependency) {
    structure_.add(dependency);
    page_dependencies_.add(std::move(dependency));
  }
  bool has_diagnostics() const { return !diagnostics_.empty(); }

  std::vector<LayerDraft> take_layers() { return std::move(layers_); }
  std::vector<RenderDiagnostic> take_diagnostics() { return std::move(diagnostics_); }

 private:
  expected<std::optional<LayerDraft>, Error> visit_child(const scene::EntityId& parent,
                                                         const scene::EntityId& child, bool visible,
                                                         const GroupPath& path, float opacity,
                                                         DependencySet& own);

  const scene::Snapshot& snapshot_;
  scene::EntityId page_;
  std::uint32_t width_;
  std::uint32_t height_;
  scene::AssetRole source_role_;
  scene::LanguageTag language_;
  std::vector<std::string> fonts_;
  std::shared_ptr<const PlacementMap> placements_;
  DependencySet page_dependencies_;
  DependencySet structure_;
  std::vector<LayerDraft> layers_;
  std::vector<RenderDiagnostic> diagnostics_;
};

}  // namespace tovana::renderer
