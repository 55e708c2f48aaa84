/*
 * Checks how compile_frame turns a prepared frame and a map of its resources into layer data and
 * composition commands, and how into_frame_with_raster_sources does the same from a whole bundle.
 * build assembles a frame from a string of layer kinds, compile runs it with the test's resource
 * map, and shape reduces a command list to letters and item counts so one string comparison checks
 * the whole sequence. The cases cover merging of vector runs, grouping of translucent layers,
 * scaling of the base affine, native raster buffers, shared font handles, and refusal of
 * mismatched or missing resources.
 */
#include "rasterizer/frame.hpp"

#include "rasterizer/tests/fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovana::rasterizer::frame {
namespace {

using namespace rasterizer::testing;

// A frame of the given layers: 'R' raster, 'T' text; each raster its own image.
struct Built {
  // Holds the frame and its resource list, which are what the bundle path reads.
  PreparedFrameBundle bundle;
  // Holds the same resources keyed by id, which is what compile_frame reads; tests edit this map
  // alone to break one lookup.
  std::unordered_map<ResourceId, PreparedResource> resources;
};

// Any character other than 'R' gives a text layer. Layer ids run entity(1), entity(2) and so on,
// in order.
Built build(std::string_view kinds) {
  Built b;
  PreparedResource font = font_resource();
  b.bundle.frame.revision = 7;
  b.bundle.frame.page = entity(0);
  b.bundle.frame.width = 100;
  b.bundle.frame.height = 50;
  // A base transform of half scale shifted by (1, 2). The expected affines in the tests below are
  // derived from it.
  b.bundle.frame.normalization = {0.5, 0, 0, 0.5, 1, 2};
  std::uint8_t n = 1;
  bool font_added = false;
  for (char kind : kinds) {
    if (kind == 'R') {
      // The width 10 + n makes each raster's content id differ, so every raster has its own
      // source; layer 1 is 11 × 10.
      PreparedResource png = *PreparedResource::encoded_raster(10 + n, 10, "image/png",
                                                               SharedBytes::adopt(bytes_of("png")));
      b.bundle.frame.layers.push_back(raster_layer(entity(n), png));
      b.bundle.resources.push_back(png);
    } else {
      b.bundle.frame.layers.push_back(text_layer(entity(n), font.id()));
      // Forcing full opacity keeps text layers ungrouped unless a test lowers the opacity again.
      b.bundle.frame.layers.back().opacity = 1;
      // Text layers share one font resource, so it is listed only once.
      if (!font_added) b.bundle.resources.push_back(font);
      font_added = true;
    }
    ++n;
  }
  for (const auto& r : b.bundle.resources)
    b.resources.emplace(r.id(), r);
  return b;
}

// A failed compile is recorded as a test failure that carries the error message.
Frame compile(const Built& b, const NativeRasterSources* native = nullptr) {
  auto frame = compile_frame(b.bundle.frame, b.resources, native);
  EXPECT_TRUE(frame) << frame.error().message();
  return *frame;
}

// For example, a raster followed by two merged text layers reads "RV6".
std::string shape(const std::vector<CompositionCommand>& commands) {
  std::string out;
  for (const auto& c : commands) {
    if (const auto* v = std::get_if<VectorCommand>(&c)) {
      out.push_back('V');
      out.append(std::to_string(v->scene.items().size()));
    } else {
      out.push_back('R');
    }
  }
  return out;
}

TEST(FrameCompilation, RunsOfVectorLayersMergeAndRastersEndThem) {
  // Each text layer draws three items: a glyph run and two paths.
  EXPECT_EQ(shape(compile(build("RTTRT")).composition_commands(1)), "RV6RV3");

  // The zero-opacity raster adds no command, yet it still splits the two text layers into separate
  // vector commands.
  Built transparent_raster = build("TRT");
  transparent_raster.bundle.frame.layers[1].opacity = 0;
  EXPECT_EQ(shape(compile(transparent_raster).composition_commands(1)), "V3V3");

  Built hidden = build("TT");
  for (auto& layer : hidden.bundle.frame.layers)
    layer.visible = false;
  EXPECT_EQ(shape(compile(hidden).composition_commands(1)), "");
}

TEST(FrameCompilation, TranslucentVectorLayersAreClippedGroups) {
  Built b = build("TT");
  b.bundle.frame.layers[0].opacity = 0.5f;
  const auto commands = compile(b).composition_commands(1);
  // Five items for the grouped layer (push, three items, pop) plus three for the opaque layer.
  ASSERT_EQ(shape(commands), "V8");
  const auto& items = std::get<VectorCommand>(commands[0]).scene.items();
  EXPECT_EQ(items[0].kind, vector::Scene::Kind::PushLayer);
  EXPECT_EQ(items[0].alpha, 0.5f);
  // The group's clip is the local bounds under base × placement.
  EXPECT_EQ(items[0].transform, (Affine{0.5, 0, 0, 0.5, 46, 92}));
  // Items 1 to 3 are the grouped layer's glyph run and two paths.
  EXPECT_EQ(items[4].kind, vector::Scene::Kind::PopLayer);
  EXPECT_EQ(items[5].kind, vector::Scene::Kind::Glyphs);  // the opaque layer, ungrouped
  // A path's own transform comes after the layer's.
  EXPECT_EQ(items[6].transform, (Affine{1, 0, 0, 1, 43.5, 95.625}));
}

TEST(FrameCompilation, TheFactorScalesTheBaseAffine) {
  const Frame frame = compile(build("R"));
  const auto at = [&](std::uint32_t factor) {
    return std::get<RasterCommand>(frame.composition_commands(factor)[0]).transform;
  };
  // A factor of zero gives the same affine as a factor of one.
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(1), (Affine{0.5, 0, 0, 0.5, 1, 2}));
  // Three times the base: 0.5 × 3 = 1.5, and the offsets (1, 2) become (3, 6).
  EXPECT_EQ(at(3), (Affine{1.5, 0, 0, 1.5, 3, 6}));
}

TEST(FrameCompilation, NativeSourcesAndTiles) {
  Built b = build("R");
  const auto& raster = std::get<PreparedRaster>(b.bundle.frame.layers[0].content);
  NativeRasterSources native;
  // One byte short of 11 × 10 RGBA pixels, so the length check rejects it.
  native.emplace(raster.source, SharedBytes::adopt(std::vector<std::uint8_t>(11 * 10 * 4 - 1)));
  auto short_buffer = compile_frame(b.bundle.frame, b.resources, &native);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().detail(),
            "native raster byte length does not match its dimensions");

  NativeRasterSources none;
  auto missing = compile_frame(b.bundle.frame, b.resources, &none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(),
            fmt::format("native raster source {} is not installed", raster.source.to_string()));

  const Frame without = compile(b);
  // With no native map, the raster layer carries no pixels.
  EXPECT_FALSE(without.layers()[0].data().raster->pixels);

  // Exactly 11 × 10 × 4 bytes, which is accepted.
  native[raster.source] = SharedBytes::adopt(std::vector<std::uint8_t>(11 * 10 * 4));
  const Frame with = compile(b, &native);
  const auto& image = *with.layers()[0].data().raster;
  EXPECT_TRUE(image.pixels->shares_with(native[raster.source]));
  // This 11 × 10 image has one tile, keyed by the tile id derived from the source and its tile
  // entry.
  ASSERT_EQ(image.tiles->size(), 1u);
  EXPECT_EQ(image.tiles->front().first,
            ResourceId::for_raster_tile(raster.source, raster.tiles.front()));
}

TEST(FrameCompilation, LayersSharingAFontShareOneHandle) {
  const Frame frame = compile(build("TT"));
  const auto handle = [&](std::size_t layer) {
    return frame.layers()[layer].data().scene->items()[0].glyphs->font.id;
  };
  EXPECT_EQ(handle(0), handle(1));
  // A frame compiled on its own gets a different handle id, even for the same font bytes.
  EXPECT_NE(compile(build("T")).layers()[0].data().scene->items()[0].glyphs->font.id, handle(0));
  // The run's parameters are handed over: embolden with its fixed miter limit and tolerance.
  const auto& run = *frame.layers()[0].data().scene->items()[0].glyphs;
  ASSERT_TRUE(run.embolden);
  EXPECT_EQ(run.embolden->x, 0.5);
  EXPECT_EQ(run.embolden->miter_limit, 4.0);
  EXPECT_EQ(run.embolden->tolerance, 0.1);
  EXPECT_EQ(frame.layers()[0].data().vector_source->fonts.size(), 1u);
}

TEST(FrameCompilation, MismatchedResourcesAreRefused) {
  Built b = build("R");
  const PreparedResource other = png_resource(12, 10);  // another size under the raster's source
  auto& raster = std::get<PreparedRaster>(b.bundle.frame.layers[0].content);
  // The map keeps the raster's source id as its key but now holds a resource of other dimensions.
  b.resources.erase(raster.source);
  b.resources.emplace(raster.source, other);
  auto compiled = compile_frame(b.bundle.frame, b.resources, nullptr);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message(),
            "invalid rasterizer input: encoded source dimensions do not match the raster");

  // Entering through the bundle, the manifest's own rule speaks first.
  Built through = build("R");
  auto& layer_raster = std::get<PreparedRaster>(through.bundle.frame.layers[0].content);
  through.bundle.resources = {other};
  layer_raster.source = other.id();
  // Here the source id matches the 12 × 10 resource, and the manifest's check rejects the size
  // before frame compilation runs.
  auto entered = into_frame_with_raster_sources(through.bundle, nullptr);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().detail(), "encoded raster source dimensions do not match the raster");

  Built no_font = build("T");
  no_font.resources.clear();
  auto fontless = compile_frame(no_font.bundle.frame, no_font.resources, nullptr);
  ASSERT_FALSE(fontless);
  EXPECT_EQ(fontless.error().detail(), "glyph run references a missing font resource");

  Built no_source = build("R");
  no_source.resources.clear();
  auto sourceless = compile_frame(no_source.bundle.frame, no_source.resources, nullptr);
  ASSERT_FALSE(sourceless);
  EXPECT_EQ(sourceless.error().detail(), "raster references a missing encoded source resource");

  // A whole bundle compiles.
  auto whole = into_frame_with_raster_sources(sample_bundle(), nullptr);
  ASSERT_TRUE(whole) << whole.error().message();
  // layer_index maps each layer's entity to its position; the text layer, entity(2), is second.
  EXPECT_EQ(whole->data().layer_index.at(entity(2)), 1u);
}

}  // namespace
}  // namespace tovana::rasterizer::frame
