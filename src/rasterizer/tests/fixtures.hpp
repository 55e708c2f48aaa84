#pragma once
// Small valid frames for the tests: a page with one raster layer (a 1500 x 2100 image, four
// tiles) under one text layer (a glyph run and two paths).

#include "rasterizer/prepared.hpp"

#include <string_view>

namespace tovana::rasterizer::testing {

inline EntityBytes entity(std::uint8_t n) {
  EntityBytes id{};
  id[0] = 0x01;
  id[15] = n;
  return id;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline PreparedResource font_resource(std::string_view content = "font file bytes") {
  return PreparedResource::font(bytes_of(content));
}

inline PreparedResource png_resource(std::uint32_t width, std::uint32_t height) {
  return *PreparedResource::encoded_raster(width, height, "image/png",
                                           SharedBytes::adopt(bytes_of("\x89PNG encoded")));
}

inline PreparedLayer raster_layer(EntityBytes id, const PreparedResource& png) {
  const auto& image = std::get<PreparedEncodedRaster>(png.value());
  const auto w = static_cast<double>(image.width);
  const auto h = static_cast<double>(image.height);
  PreparedLayer layer;
  layer.id = id;
  layer.geometry = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  layer.bounds = {0, 0, static_cast<float>(w), static_cast<float>(h)};
  layer.local_bounds = layer.bounds;
  layer.kind = PreparedLayerKind::Raster;
  layer.content = PreparedRaster{image.id, image.width, image.height,
                                 canonical_tiles(image.width, image.height)};
  return layer;
}

inline PreparedGlyphRun glyph_run(const ResourceId& font) {
  PreparedGlyphRun run;
  run.font = font;
  run.font_index = 0;
  run.font_size = 24;
  run.normalized_coords = {-16384, 0, 8192};
  run.transform = {1, 0, 0, 1, 100, 200};
  run.glyph_transform = Affine{1, 0, -0.2, 1, 0, 0};
  run.hint = true;
  run.embolden = {0.5f, 0.25f};
  run.color = {10, 20, 30, 255};
  run.glyphs = {{36, 0, 0}, {72, 13.5f, 0}, {4294967295u, 27, -1.5f}};
  return run;
}

inline PreparedPath path() {
  PreparedPath p;
  p.fill_rule = kFillEvenOdd;
  p.transform = {2, 0, 0, 2, -5, 7.25};
  p.color = {255, 255, 255, 128};
  p.elements = {MoveTo{0, 0}, LineTo{10, 0}, QuadTo{12, 2, 10, 4}, CurveTo{8, 6, 2, 6, 0, 4},
                ClosePath{}};
  return p;
}

inline PreparedLayer text_layer(EntityBytes id, const ResourceId& font) {
  PreparedLayer layer;
  layer.id = id;
  layer.geometry = {{90, 180}, {300, 180}, {300, 260}, {90, 260}};
  layer.bounds = {90, 180, 210, 80};
  layer.local_bounds = {0, 0, 210, 80};
  layer.visible = true;
  layer.opacity = 0.75f;
  layer.kind = PreparedLayerKind::Vector;
  layer.placement = {1, 0, 0, 1, 90, 180};
  layer.content = PreparedScene{{glyph_run(font), path(), path()}};
  layer.element_frame = PreparedElementFrame{90, 180, 210, 80, -12.5f};
  return layer;
}

inline PreparedFrameBundle sample_bundle() {
  PreparedResource png = png_resource(1500, 2100);
  PreparedResource font = font_resource();
  PreparedFrameBundle bundle;
  bundle.frame.revision = 42;
  bundle.frame.page = entity(0);
  bundle.frame.width = 1500;
  bundle.frame.height = 2100;
  bundle.frame.layers = {raster_layer(entity(1), png), text_layer(entity(2), font.id())};
  bundle.resources = {png, font};
  return bundle;
}

inline PreparedFrameManifest sample_manifest() {
  return *sample_bundle().manifest();
}

// Where the first (raster) layer of the sample manifest's packet has its visible byte and its kind
// byte: after the header and frame fields, the layer's id and geometry, then its bounds and local
// bounds; the kind follows the visible byte and the opacity.
inline constexpr std::size_t kSampleVisibleOffset =
    (8 + 1 + 1 + 16 + 2 + 2 + 1 + 1 + 48 + 1) + 16 + 1 + 4 * 16 + 32;
inline constexpr std::size_t kSampleKindOffset = kSampleVisibleOffset + 1 + 4;

}  // namespace tovana::rasterizer::testing
