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
            std::vector<std::string> fonts, PlacementMap placements,
            DependencySet page_dependencies)
      : snapshot_(snapshot),
        page_(page),
        width_(width),
        height_(height),
        source_role_(std::move(source_role)),
        language_(std::move(language)),
        fonts_(std::move(fonts)),
        placements_(std::move(placements)),
        page_dependencies_(std::move(page_dependencies)) {}

  // Drafts the parent's children and their subtrees, in order, after what is drafted already.
  // Any scene read error, or a draft that fails, ends the walk.
  expected<void, Error> visit_children(const scene::EntityId& parent, bool visible,
                                       const GroupPath& path, float opacity);

  void add_layer(LayerDraft draft) { layers_.push_back(std::move(draft)); }
  void add_diagnostic(RenderDiagnostic diagnostic) {
    diagnostics_.push_back(std::move(diagnostic));
  }
  DependencySet& page_dependencies() { return page_dependencies_; }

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
  PlacementMap placements_;
  DependencySet page_dependencies_;
  std::vector<LayerDraft> layers_;
  std::vector<RenderDiagnostic> diagnostics_;
};

}  // namespace tovana::renderer
