/*
 * Turns a frame's layers into the prepared bundle a rasterizer consumes, and derives new frames
 * from an existing one. prepare_frame walks the layers in order: a text node with text metadata
 * becomes a vector layer, and an image becomes a raster layer. Fonts and images are gathered into
 * one resource list without duplicate ids. element_frame gives a layer a possibly rotated box.
 * Frames hold their data behind shared pointers: at_revision re-stamps a copy, and cropped builds
 * a one-layer frame around a layer's pixel bounds.
 */
#include "renderer/frame/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovana::renderer {

namespace {

using rasterizer::PreparedElementFrame;
using rasterizer::PreparedLayer;
using rasterizer::PreparedResource;
using rasterizer::Rect;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kDegreesPerRadian = 57.29577951308232;

bool has_area(const Rect& r) {
  return r.width > 0 && r.height > 0;
}

PreparedElementFrame frame_of(const Rect& r, float angle) {
  return PreparedElementFrame{r.x, r.y, r.width, r.height, angle};
}

// A linear scan by id keeps the first resource seen for each id, at a cost that grows with the
// square of the resource count.
void add_unique(std::vector<PreparedResource>& resources, const PreparedResource& resource) {
  for (const auto& r : resources) {
    if (r.id() == resource.id()) return;
  }
  resources.push_back(resource);
}

std::vector<rasterizer::Point> points_of(const scene::Geometry& geometry) {
  std::vector<rasterizer::Point> out;
  out.reserve(geometry.points.size());
  for (const auto& p : geometry.points)
    out.push_back({p.x, p.y});
  return out;
}

}  // namespace

// Only text layers get a frame. The second rect is tried before the first, each only when it has
// area; after that the geometry decides.
std::optional<PreparedElementFrame> element_frame(const LayerData& layer) {
  const LocalTextMetadata* text = layer.text();
  if (!text) return std::nullopt;
  if (has_area(text->second_rect)) return frame_of(text->second_rect, text->angle);
  if (has_area(text->first_rect)) return frame_of(text->first_rect, text->angle);

  const auto& points = layer.geometry.points;
  if (points.empty()) return std::nullopt;
  for (const auto& p : points) {
    // Any non-finite point gives no frame at all rather than a partial one.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  }
  // Four points are read as a rotated rectangle: width along p0→p1, height along p1→p2, centred on
  // the mean of all four corners, at the angle of the p0→p1 edge. For example,
  // (0,0),(4,0),(4,2),(0,2) gives w=4, h=2, centre (2,1), so x=0, y=0 and angle 0. The fourth
  // point affects only the centre.
  if (points.size() == 4) {
    const auto& p0 = points[0];
    const auto& p1 = points[1];
    const auto& p2 = points[2];
    double w = std::hypot(p1.x - p0.x, p1.y - p0.y);
    double h = std::hypot(p2.x - p1.x, p2.y - p1.y);
    if (w > kEpsilon && h > kEpsilon) {
      double cx = 0, cy = 0;
      for (const auto& p : points) {
        cx += p.x;
        cy += p.y;
      }
      cx /= 4;
      cy /= 4;
      double angle = std::atan2(p1.y - p0.y, p1.x - p0.x) * kDegreesPerRadian;
      return PreparedElementFrame{static_cast<float>(cx - w / 2), static_cast<float>(cy - h / 2),
                                  static_cast<float>(w), static_cast<float>(h),
                                  static_cast<float>(angle)};
    }
  }
  // Other point counts, or four points with a degenerate edge, fall back to the axis-aligned
  // bounds with angle 0; bounds without area give no frame.
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  double w = max_x - min_x;
  double h = max_y - min_y;
  if (!(w > kEpsilon && h > kEpsilon)) return std::nullopt;
  return PreparedElementFrame{static_cast<float>(min_x), static_cast<float>(min_y),
                              static_cast<float>(w), static_cast<float>(h), 0.0f};
}

expected<rasterizer::PreparedFrameBundle, Error> prepare_frame(
    std::uint64_t revision, const scene::EntityId& page, std::uint32_t width, std::uint32_t height,
    std::int32_t x, std::int32_t y, const rasterizer::Affine& normalization,
    const std::vector<Layer>& layers) {
  rasterizer::PreparedFrameBundle bundle;
  auto& frame = bundle.frame;
  frame.revision = revision;
  frame.page = page.bytes();
  frame.width = width;
  frame.height = height;
  frame.x = x;
  frame.y = y;
  frame.normalization = normalization;
  frame.layers.reserve(layers.size());

  for (const Layer& handle : layers) {
    const LayerData& layer = handle.data();
    const RetainedNode& node = *layer.node;
    PreparedLayer out;
    if (const TextContent* text = node.text_content()) {
      // A text node whose layer has no text metadata is left out of the frame entirely.
      if (!layer.text()) continue;
      if (text->fonts) {
        for (const auto& font : *text->fonts)
          add_unique(bundle.resources, font);
      }
      out.kind = rasterizer::PreparedLayerKind::Vector;
      // A text without a built scene is still emitted, as an empty vector layer.
      out.content = text->scene ? *text->scene : rasterizer::PreparedScene{};
    } else {
      const RasterImage& image = *node.raster();
      std::optional<PreparedResource> made;
      // An image without a prepared resource is encoded from its bytes here, and a failure fails
      // the whole frame.
      if (!image.resource) {
        auto checked = PreparedResource::encoded_raster(image.width, image.height, image.media_type,
                                                        image.bytes);
        if (!checked) return make_unexpected(Error::Backend{Failure(checked.error().message())});
        made = *std::move(checked);
      }
      // made is filled exactly when image.resource is empty, so one of the two is always present.
      const PreparedResource& resource = image.resource ? *image.resource : *made;
      add_unique(bundle.resources, resource);
      rasterizer::PreparedRaster raster;
      raster.source = resource.id();
      raster.width = image.width;
      raster.height = image.height;
      raster.tiles = rasterizer::canonical_tiles(image.width, image.height);
      out.kind = rasterizer::PreparedLayerKind::Raster;
      out.content = std::move(raster);
    }
    out.id = layer.id.bytes();
    out.geometry = points_of(layer.geometry);
    out.bounds = layer.bounds;
    out.local_bounds = node.local_bounds;
    out.visible = layer.visible;
    // NaN stays NaN through clamp's comparisons; the manifest's check refuses it later.
    out.opacity = std::clamp(layer.opacity, 0.0f, 1.0f);
    out.placement = layer.placement;
    out.element_frame = element_frame(layer);
    frame.layers.push_back(std::move(out));
  }
  return bundle;
}

std::optional<Layer> Frame::layer(const scene::EntityId& id) const {
  auto it = data_->layer_index->find(id);
  if (it == data_->layer_index->end()) return std::nullopt;
  return (*data_->layers)[it->second];
}

// The prepared bundle is copied before its revision changes, so frames sharing the old bundle keep
// their own revision. The layer list and index pointers stay shared with the source.
Frame Frame::at_revision(std::uint64_t revision, FrameStatistics statistics) const {
  auto data = std::make_shared<FrameData>(*data_);
  auto prepared = std::make_shared<rasterizer::PreparedFrameBundle>(*data_->prepared);
  prepared->frame.revision = revision;
  data->prepared = std::move(prepared);
  data->revision = revision;
  data->statistics = statistics;
  return Frame(std::move(data));
}

expected<std::optional<Frame>, Error> Frame::cropped(const scene::EntityId& id) const {
  auto found = layer(id);
  // An unknown id is not an error: it gives no frame.
  if (!found) return std::optional<Frame>();
  const LayerData& source = found->data();
  const Rect& b = source.bounds;
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) ||
      !std::isfinite(b.height) || b.width < 0 || b.height < 0) {
    return make_unexpected(Error::invalid_input(
        fmt::format("visual layer bounds are not finite for entity {}", id.to_string())));
  }
  // Bounds widen outward to whole pixels: x=1.5 with width 2.2 gives left 1, right ceil(3.7)=4, a
  // 3-pixel span.
  float left = std::floor(b.x);
  float top = std::floor(b.y);
  float right = std::ceil(b.x + b.width);
  float bottom = std::ceil(b.y + b.height);
  // The i32 range as floats; kHigh is excluded because 2^31 itself does not fit.
  constexpr float kLow = -2147483648.0f;
  constexpr float kHigh = 2147483648.0f;
  for (float v : {left, top, right, bottom}) {
    // Also refuses an edge that overflowed to infinity.
    if (!(v >= kLow && v < kHigh)) {
      return make_unexpected(Error::invalid_input("visual layer crop origin exceeds i32"));
    }
  }
  double span_x = static_cast<double>(right) - left;
  double span_y = static_cast<double>(bottom) - top;
  // A zero-width or zero-height layer still gets a one-pixel side. The side limits test the raw
  // span, while the area limit tests the widened size.
  double width = std::max(span_x, 1.0);
  double height = std::max(span_y, 1.0);
  if (span_x > rasterizer::kMaxSurfaceSide || span_y > rasterizer::kMaxSurfaceSide ||
      width * height > static_cast<double>(rasterizer::kMaxSurfaceArea)) {
    return make_unexpected(Error::invalid_input(
        fmt::format("cropped surface {}x{} exceeds renderer limits",
                    static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))));
  }
  auto crop_width = static_cast<std::uint32_t>(width);
  auto crop_height = static_cast<std::uint32_t>(height);
  auto origin_x = static_cast<std::int32_t>(left);
  auto origin_y = static_cast<std::int32_t>(top);

  LayerData copy = source.clone_for_frame();
  // The copy is forced visible and fully opaque, so the crop shows the layer however the page
  // shows it.
  copy.opacity = 1;
  copy.visible = true;
  std::vector<Layer> layers{Layer(std::make_shared<const LayerData>(std::move(copy)))};
  // Translating by minus the crop origin puts page pixel (left, top) at the surface's (0,0).
  rasterizer::Affine normalization = {
      1, 0, 0, 1, -static_cast<double>(left), -static_cast<double>(top)};
  // The crop keeps the source frame's revision and page.
  auto bundle = TRY(prepare_frame(data_->revision, data_->page, crop_width, crop_height, origin_x,
                                  origin_y, normalization, layers));

  auto data = std::make_shared<FrameData>(*data_);
  data->layers = std::make_shared<const std::vector<Layer>>(std::move(layers));
  data->layer_index = std::make_shared<const std::map<scene::EntityId, std::size_t>>(
      std::map<scene::EntityId, std::size_t>{{id, 0}});
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(std::move(bundle));
  data->x = origin_x;
  data->y = origin_y;
  data->normalization = normalization;
  data->width = crop_width;
  data->height = crop_height;
  data->plan = nullptr;  // the plan is the whole page's
  return std::optional<Frame>(Frame(std::move(data)));
}

}  // namespace tovana::renderer
