#pragma once
// The rendered page: one page at one revision, for one edition, as ordered layers that each hold
// the shared node drawing them. A frame is immutable and cheap to copy (a handle); relabelling
// and cropping make new frames that share what did not change.
//
// Every frame carries its prepared bundle, made once at assembly by prepare_frame, so that serving
// the canvas never renders or encodes again.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "base/try.hpp"
#include "rasterizer/frame.hpp"
#include "rasterizer/prepared.hpp"
#include "renderer/frame/render_dependency.hpp"
#include "renderer/frame/retained_node.hpp"
#include "renderer/text/diagnostic.hpp"
#include "renderer/text/error.hpp"
#include "renderer/text/text_metadata.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/id.hpp"

namespace tovana::renderer {

// What an image layer shows: 0 the page's own source image, 1 a cleanup raster layer, 2 a paint
// raster layer, 3 any other placed image.
enum class ImageKind : std::uint8_t { kSource = 0, kCleanup = 1, kPaint = 2, kPlaced = 3 };

struct RasterLayerData {
  std::optional<std::string> name;
  ImageKind image_kind = ImageKind::kSource;
  friend bool operator==(const RasterLayerData&, const RasterLayerData&) = default;
};

// Raster data for image layers, text data for text layers.
using LayerKind = std::variant<RasterLayerData, LocalTextMetadata>;

struct LayerData {
  scene::Geometry geometry;  // the entity's outline in page coordinates, with its origin
  LayerKind kind;
  float opacity = 1;
  bool visible = true;
  SharedNode node;
  RenderDependencies dependencies;  // sorted, the layer's own
  scene::EntityId id;
  rasterizer::Rect bounds;  // the node's local bounds through placement, in page pixels
  rasterizer::Affine placement = rasterizer::kIdentity;  // layer to page coordinates

  // A copy that owns its geometry and texts and shares the node and dependencies.
  LayerData clone_for_frame() const { return *this; }
  const LocalTextMetadata* text() const { return std::get_if<LocalTextMetadata>(&kind); }
};

// The frame the canvas shows around a text layer for selecting and transforming it: the second
// text rectangle when it has an area, else the first, else one derived from the geometry (a
// rotated rectangle for four points, a bounding box otherwise). None for raster layers.
std::optional<rasterizer::PreparedElementFrame> element_frame(const LayerData& layer);

class Layer {
 public:
  explicit Layer(std::shared_ptr<const LayerData> data) : data_(std::move(data)) {}
  const LayerData& data() const { return *data_; }
  const LayerData* operator->() const { return data_.get(); }
  std::optional<rasterizer::PreparedElementFrame> element_frame() const {
    return renderer::element_frame(*data_);
  }

 private:
  std::shared_ptr<const LayerData> data_;
};

// Counts of the render pass that made a frame.
struct FrameStatistics {
  std::uint64_t affected = 0;  // layers the change touched
  std::uint64_t reused = 0;    // nodes taken from the previous frame or the node cache
  std::uint64_t built = 0;
  friend bool operator==(const FrameStatistics&, const FrameStatistics&) = default;
};

// The plan a frame was finished from (traversal.hpp).
struct CompiledPage;

struct FrameData {
  explicit FrameData(scene::EntityId page) : page(page) {}
  std::string language;
  std::shared_ptr<const std::vector<Layer>> layers;  // first drawn first
  std::shared_ptr<const std::map<scene::EntityId, std::size_t>> layer_index;
  RenderDependencies dependencies;  // the page's
  std::shared_ptr<const std::vector<RenderDiagnostic>> diagnostics;
  std::shared_ptr<const rasterizer::PreparedFrameBundle> prepared;
  std::uint64_t revision = 0;
  scene::EntityId page;
  std::int32_t x = 0;  // the frame's top-left corner in page pixels
  std::int32_t y = 0;
  rasterizer::Affine normalization = rasterizer::kIdentity;  // page to frame surface
  FrameStatistics statistics;
  std::uint32_t width = 0;  // the frame surface
  std::uint32_t height = 0;
  // Kept for the next update, which drafts again only what a change touched; absent in frames
  // made otherwise.
  std::shared_ptr<const CompiledPage> plan;
};

class Frame {
 public:
  explicit Frame(std::shared_ptr<const FrameData> data) : data_(std::move(data)) {}

  const FrameData& data() const { return *data_; }
  const FrameData* operator->() const { return data_.get(); }
  const std::vector<Layer>& layers() const { return *data_->layers; }
  const rasterizer::PreparedFrameBundle& prepared() const { return *data_->prepared; }

  std::optional<Layer> layer(const scene::EntityId& id) const;

  // The same frame shown at a newer revision: layers, dependencies and diagnostics shared, the
  // bundle copied with the new revision (resource bytes shared).
  Frame at_revision(std::uint64_t revision, FrameStatistics statistics) const;

  // The frame cut to one layer's visual bounds, that layer drawn alone, shown and opaque. None
  // when no layer has the id. InvalidInput "visual layer bounds are not finite for entity {}",
  // "visual layer crop origin exceeds i32", "cropped surface {}x{} exceeds renderer limits".
  expected<std::optional<Frame>, Error> cropped(const scene::EntityId& id) const;

  // The rasterizer's compiled frame, with the frame's distinct page images decoded to pixels in
  // parallel (frame_raster.cpp). Blocks the calling thread until all are decoded: export calls it
  // from its own pool, never from an async task.
  expected<rasterizer::frame::Frame, Error> raster_frame() const;

 private:
  std::shared_ptr<const FrameData> data_;
};

// The prepared bundle of a frame's layers: text nodes as vector layers (a text node under raster
// data is left out), image nodes as canonically tiled raster layers, each resource once in order
// of first use. Backend, with the rasterizer's error as source, for an invalid encoded image.
expected<rasterizer::PreparedFrameBundle, Error> prepare_frame(
    std::uint64_t revision, const scene::EntityId& page, std::uint32_t width, std::uint32_t height,
    std::int32_t x, std::int32_t y, const rasterizer::Affine& normalization,
    const std::vector<Layer>& layers);

}  // namespace tovana::renderer
