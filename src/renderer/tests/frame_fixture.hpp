/*
 * Builds frame-model objects by hand for tests. Helpers make a polygon or box geometry, a text
 * node holding one filled triangle path and one glyph run with its font, and an image node around
 * a solid PNG. make_layer wraps a node, its geometry, kind and bounds in a shared, immutable
 * LayerData. make_frame runs prepare_frame over the layers for a 200 by 100 frame and records a
 * test failure if preparation fails. It then fills in the layers, an index from layer id to
 * position, and empty dependencies and diagnostics.
 */
#pragma once
// Hand-built nodes, layers and frames for the tests of the frame model and its rasterization.
#include "renderer/frame/frame.hpp"
#include "renderer/tests/test_images.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace tovana::renderer::testing {

using rasterizer::Rect;

inline scene::Geometry polygon(std::vector<scene::Point> points) {
  scene::Geometry g;
  g.points = std::move(points);
  return g;
}

inline SharedNode text_node(scene::EntityId entity, std::vector<std::uint8_t> font_bytes) {
  TextNodeParts parts;
  // The metadata rectangles are fixed values; the second one matches the local_bounds set below,
  // both 40 by 20 from the origin.
  parts.metadata.first_rect = {1, 2, 30, 10};
  parts.metadata.second_rect = {0, 0, 40, 20};
  rasterizer::PreparedPath path;
  path.color = {0, 0, 0, 255};
  path.elements = {rasterizer::MoveTo{0, 0}, rasterizer::LineTo{10, 0}, rasterizer::LineTo{0, 10},
                   rasterizer::ClosePath{}};
  // The glyph run names the font only by its id, so the same font is also listed in the node's
  // resources below.
  auto font = rasterizer::PreparedResource::font(font_bytes);
  rasterizer::PreparedGlyphRun run;
  run.font = font.id();
  run.font_size = 12;
  run.glyphs = {{3, 0, 0}};
  parts.scene = std::make_shared<const rasterizer::PreparedScene>(
      rasterizer::PreparedScene{{std::move(path), std::move(run)}});
  parts.resources = std::make_shared<const std::vector<rasterizer::PreparedResource>>(
      std::vector<rasterizer::PreparedResource>{font});
  parts.local_bounds = {0, 0, 40, 20};
  return RetainedNode::text(TextNodeDescriptor(entity), std::move(parts));
}

inline SharedNode image_node(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 0) {
  // Shade goes into the red channel, with green and blue at zero and alpha at solid_png's default
  // of 255.
  auto png = testing::solid_png(w, h, shade, 0, 0);
  auto bytes = rasterizer::SharedBytes::adopt(png);
  // The blob id and the resource id are both derived from the same encoded PNG bytes.
  auto blob = storage::BlobId::for_bytes(png);
  RasterImage image{
      "image/png", bytes,
      blob,        rasterizer::ResourceId::for_encoded_raster(w, h, "image/png", bytes.span()),
      w,           h};
  return RetainedNode::image(ImageNodeDescriptor("image/png", blob, std::nullopt, std::nullopt),
                             std::move(image));
}

inline Layer make_layer(scene::EntityId id, SharedNode node, LayerKind kind, Rect bounds,
                        scene::Geometry geometry) {
  // Aggregate order matters here: geometry, kind, then 1 and true, the node, empty dependencies,
  // the id, bounds and the identity transform.
  LayerData data{std::move(geometry),  std::move(kind),       1,  true,
                 std::move(node),      make_dependencies({}), id, bounds,
                 rasterizer::kIdentity};
  return Layer(std::make_shared<const LayerData>(std::move(data)));
}

inline LocalTextMetadata text_data(Rect first, Rect second, float angle = 0) {
  LocalTextMetadata m;
  m.first_rect = first;
  m.second_rect = second;
  m.angle = angle;
  return m;
}

inline Frame make_frame(std::vector<Layer> layers, std::uint64_t revision = 3) {
  auto data = std::make_shared<FrameData>(scene::EntityId::create());
  data->revision = revision;
  data->width = 200;
  data->height = 100;
  // Maps each layer's id to its position in layers; if two layers share an id, emplace keeps the
  // first position.
  std::map<scene::EntityId, std::size_t> index;
  for (std::size_t i = 0; i < layers.size(); ++i)
    index.emplace(layers[i]->id, i);
  // Uses the same revision and 200 by 100 size that were set on data above, so the prepared bundle
  // and the frame describe the same page.
  auto bundle = prepare_frame(revision, data->page, 200, 100, 0, 0, rasterizer::kIdentity, layers);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().full_text();
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(std::move(*bundle));
  data->layers = std::make_shared<const std::vector<Layer>>(std::move(layers));
  data->layer_index = std::make_shared<const std::map<scene::EntityId, std::size_t>>(index);
  data->dependencies = make_dependencies({});
  data->diagnostics = std::make_shared<const std::vector<RenderDiagnostic>>();
  data->language = "en";
  return Frame(std::move(data));
}

inline scene::Geometry box(double x, double y, double w, double h) {
  return scene::Geometry::rectangle(x, y, w, h);
}

}  // namespace tovana::renderer::testing
