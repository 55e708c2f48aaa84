#pragma once
// The compiled frame: a prepared frame turned into what the compositor draws. Every vector layer
// becomes a vector scene, built once; every raster layer a tiled image whose tiles carry content
// ids, so that their textures are cached across frames and pages. composition_commands then
// gives, for a supersampling factor, the ordered commands of the compositor, merging each run of
// consecutive vector layers into one vector command.
//
// On the native side the decoded page images (the native raster sources) are supplied at
// compilation; the web canvas module compiles without them and supplies its own textures.
//
// A compiled frame is immutable and shared between threads; commands share its tile lists, pixel
// buffers and scenes.

#include "rasterizer/compositor.hpp"
#include "rasterizer/error.hpp"
#include "rasterizer/prepared.hpp"
#include "rasterizer/scene.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tovana::rasterizer::frame {

// Decoded images by the id of their encoded resource: RGBA, not premultiplied, width × 4 bytes
// per row.
using NativeRasterSources = std::unordered_map<ResourceId, SharedBytes>;

struct RasterImage {
  std::shared_ptr<const RasterTiles> tiles;  // (tile content id, tile) in the prepared order
  ResourceId source;
  std::optional<SharedBytes> pixels;  // with native raster sources only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a vector layer was drawn from: its commands and the bytes of the fonts they use.
struct VectorSource {
  std::vector<PreparedSceneCommand> commands;
  std::unordered_map<ResourceId, SharedBytes> fonts;
};

struct LayerData {
  std::shared_ptr<const std::vector<Point>> geometry;
  float opacity = 1;
  bool visible = true;
  Rect local_bounds;
  Affine transform = kIdentity;                       // the layer's placement
  std::shared_ptr<const vector::Scene> scene;         // empty for a raster layer
  std::shared_ptr<const VectorSource> vector_source;  // vector layers only
  std::optional<RasterImage> raster;                  // raster layers only
};

class Layer {
 public:
  explicit Layer(std::shared_ptr<const LayerData> data) : data_(std::move(data)) {}
  const LayerData& data() const { return *data_; }

  // Appends this vector layer's scene to `scene` under base × the layer's transform (or the
  // layer's transform alone without a base): inside a group of opacity min(opacity, 1) clipped
  // to the local bounds when that is below 1. Nothing when not visible, when the layer is a
  // raster, or when opacity is not a finite number above 0.
  void append_vector_with_presentation(vector::Scene& scene, const std::optional<Affine>& base,
                                       bool visible, float opacity) const;

 private:
  std::shared_ptr<const LayerData> data_;
};

struct FrameData {
  std::shared_ptr<const std::vector<Layer>> layers;
  std::map<EntityBytes, std::size_t> layer_index;
  std::uint64_t revision = 0;
  EntityBytes page{};
  std::int32_t x = 0;  // the frame's origin in page pixels
  std::int32_t y = 0;
  Affine normalization = kIdentity;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Frame {
 public:
  explicit Frame(std::shared_ptr<const FrameData> data) : data_(std::move(data)) {}
  const FrameData& data() const { return *data_; }
  const std::vector<Layer>& layers() const { return *data_->layers; }
  std::uint32_t width() const { return data_->width; }
  std::uint32_t height() const { return data_->height; }

  // The compositor's commands at supersampling factor s (0 and 1 both mean none): the base
  // affine is the normalization scaled by s; each drawable raster layer is a Raster command, each
  // run of vector layers one Vector command, a raster layer always ending a run.
  std::vector<CompositionCommand> composition_commands(std::uint32_t factor) const;

 private:
  std::shared_ptr<const FrameData> data_;
};

// Compiles a prepared frame with its resources by id. Errors (Invalid, the first offending layer
// in order): "glyph run references a missing font resource", "raster references a missing
// encoded source resource", "encoded source dimensions do not match the raster", and with native
// sources "native raster source {} is not installed", "native raster byte length does not match
// its dimensions".
tl::expected<Frame, Error> compile_frame(
    const PreparedFrame& frame, const std::unordered_map<ResourceId, PreparedResource>& resources,
    const NativeRasterSources* native);

// Validates each resource in order, then the bundle's manifest, then compiles.
tl::expected<Frame, Error> into_frame_with_raster_sources(PreparedFrameBundle bundle,
                                                          const NativeRasterSources* native);

}  // namespace tovana::rasterizer::frame
