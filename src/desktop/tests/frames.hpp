/*
 * Builds renderer frames by hand for the canvas tests, without running the renderer. blank_layer
 * gives a visible, fully opaque layer with identity placement, and text_layer and raster_layer
 * start from it and fill in kind, geometry and bounds. make_frame puts such layers into a frame,
 * indexes them by id, and attaches a bundle from small_bundle made for the same page, revision and
 * size, so that frame and bundle agree wherever a test compares them.
 */
#pragma once
// Frames built by hand for the canvas tests: the layers hold only what the canvas reads (ids,
// visibility, kind, text metadata, geometry) and a small valid prepared bundle, no nodes.

#include "rasterizer/prepared.hpp"
#include "renderer/frame/frame.hpp"
#include "scene/components/spatial.hpp"
#include "scene/id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovana::desktop::testing {

// Geometry, kind, node, dependencies and bounds stay empty; each caller overwrites the ones it
// needs.
inline renderer::LayerData blank_layer(scene::EntityId id) {
  return renderer::LayerData{.geometry = {},
                             .kind = {},
                             .opacity = 1,
                             .visible = true,
                             .node = {},
                             .dependencies = {},
                             .id = id,
                             .bounds = {},
                             .placement = rasterizer::kIdentity};
}

// A text layer whose element frame is `box` (its second text rectangle) at `angle`, over the
// geometry of that box.
inline renderer::LayerData text_layer(scene::EntityId id, rasterizer::Rect box, float angle = 0,
                                      float font_size = 24) {
  // Both text rectangles, the geometry and the bounds are set from the same `box`, so the layer's
  // element frame and its outline describe one rectangle.
  renderer::LayerData layer = blank_layer(id);
  renderer::LocalTextMetadata meta;
  meta.text = "text";
  meta.angle = angle;
  meta.second_rect = box;
  meta.first_rect = box;
  meta.font_size = font_size;
  layer.kind = meta;
  layer.geometry = scene::Geometry::rectangle(box.x, box.y, box.width, box.height);
  layer.bounds = box;
  return layer;
}

// The rectangle is anchored at (0, 0), so a page-sized raster layer covers the whole frame; bounds
// take the same size narrowed to float.
inline renderer::LayerData raster_layer(scene::EntityId id, renderer::ImageKind kind, double width,
                                        double height) {
  renderer::LayerData layer = blank_layer(id);
  layer.kind = renderer::RasterLayerData{std::nullopt, kind};
  layer.geometry = scene::Geometry::rectangle(0, 0, width, height);
  layer.bounds = {0, 0, static_cast<float>(width), static_cast<float>(height)};
  return layer;
}

// A bundle of one vector layer drawing a glyph run in one font resource of `font` bytes.
inline rasterizer::PreparedFrameBundle small_bundle(const scene::EntityId& page,
                                                    std::uint64_t revision, std::uint32_t width,
                                                    std::uint32_t height,
                                                    const std::string& font = "font bytes") {
  // The bundle's revision, page and size are those of the frame it will sit in, so a decoded
  // manifest can be compared with the frame's own.
  rasterizer::PreparedFrameBundle bundle;
  bundle.frame.revision = revision;
  bundle.frame.page = page.bytes();
  bundle.frame.width = width;
  bundle.frame.height = height;
  // The glyph run refers to this resource by its id, so the bundle carries exactly the one
  // resource its only layer uses.
  rasterizer::PreparedResource resource = rasterizer::PreparedResource::font(
      std::span(reinterpret_cast<const std::uint8_t*>(font.data()), font.size()));
  rasterizer::PreparedGlyphRun run;
  run.font = resource.id();
  run.font_size = 12;
  run.glyphs = {{1, 0, 12}};
  rasterizer::PreparedLayer layer;
  // Flipping the last byte of the page id always changes that byte, so the vector layer's id never
  // equals the page id.
  layer.id = page.bytes();
  layer.id[15] ^= 0xff;
  layer.geometry = {{0, 0}, {10, 0}, {10, 10}};
  layer.bounds = {0, 0, 10, 10};
  layer.local_bounds = {0, 0, 10, 10};
  layer.kind = rasterizer::PreparedLayerKind::Vector;
  layer.content = rasterizer::PreparedScene{{run}};
  bundle.frame.layers.push_back(std::move(layer));
  bundle.resources.push_back(std::move(resource));
  return bundle;
}

// Layers are moved out of `layers` into shared LayerData in the given order; the index maps each
// id to its position, and for a repeated id emplace keeps the first position while the list keeps
// both layers.
inline renderer::Frame make_frame(scene::EntityId page, std::uint64_t revision,
                                  std::vector<renderer::LayerData> layers,
                                  std::vector<renderer::RenderDiagnostic> diagnostics = {},
                                  std::uint32_t width = 800, std::uint32_t height = 1200) {
  auto data = std::make_shared<renderer::FrameData>(page);
  data->language = "en";
  data->revision = revision;
  data->width = width;
  data->height = height;
  auto list = std::make_shared<std::vector<renderer::Layer>>();
  auto index = std::make_shared<std::map<scene::EntityId, std::size_t>>();
  for (renderer::LayerData& layer : layers) {
    index->emplace(layer.id, list->size());
    list->emplace_back(std::make_shared<const renderer::LayerData>(std::move(layer)));
  }
  data->layers = std::move(list);
  data->layer_index = std::move(index);
  data->diagnostics =
      std::make_shared<const std::vector<renderer::RenderDiagnostic>>(std::move(diagnostics));
  // The bundle is built for this frame's page, revision, width and height, whatever layers were
  // passed.
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(
      small_bundle(page, revision, width, height));
  return renderer::Frame(std::move(data));
}

}  // namespace tovana::desktop::testing
