// Manifest packets of a busy page: one raster layer under 49 text layers holding 5,000 glyphs in
// all, each text layer with a balloon path beside its glyph run.

#include "rasterizer/prepared.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace tovana::rasterizer {
namespace {

// One raster page layer plus 49 text layers; busy_page() spreads kGlyphs over the 49 text layers
// as evenly as integer division allows.
constexpr int kLayers = 50;
constexpr int kGlyphs = 5000;

// Makes a distinct entity id per n. Byte 0 is set, n is stored big-endian in bytes 14 and 15, and
// the rest stay zero. So n = 51 gives byte 14 = 0x00 and byte 15 = 0x33, and ids stay distinct for
// n up to 65535.
EntityBytes entity(int n) {
  EntityBytes id{};
  id[0] = 0x01;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Builds the frame bundle once: the page image and the font are created as resources first, and
// layers refer to them only by id().
PreparedFrameBundle busy_page() {
  // Filler payload of fixed size; only its length matters for the packet size.
  std::vector<std::uint8_t> image(200000, 0x5A);
  PreparedResource png =
      *PreparedResource::encoded_raster(1500, 2100, "image/png", SharedBytes::adopt(image));
  std::vector<std::uint8_t> font_bytes(400000, 0x11);
  PreparedResource font = PreparedResource::font(font_bytes);

  PreparedFrameBundle bundle;
  bundle.frame.revision = 1234;
  // Ids are assigned so that nothing collides: the frame's page is entity(0), the raster layer
  // entity(1), and the text layers entity(2) through entity(50).
  bundle.frame.page = entity(0);
  bundle.frame.width = 1500;
  bundle.frame.height = 2100;

  PreparedLayer page;
  page.id = entity(1);
  page.geometry = {{0, 0}, {1500, 0}, {1500, 2100}, {0, 2100}};
  page.bounds = page.local_bounds = {0, 0, 1500, 2100};
  page.kind = PreparedLayerKind::Raster;
  // The raster layer carries only the resource id, not the image bytes, which travel in
  // bundle.resources.
  page.content = PreparedRaster{png.id(), 1500, 2100, canonical_tiles(1500, 2100)};
  bundle.frame.layers.push_back(page);

  const int text_layers = kLayers - 1;
  for (int i = 0; i < text_layers; ++i) {
    // 5000 / 49 is 102 with remainder 2, so layers 0 and 1 get 103 glyphs and the other 47 get
    // 102: 206 + 4794 = 5000.
    const int glyphs = kGlyphs / text_layers + (i < kGlyphs % text_layers ? 1 : 0);
    // Layers are placed on a 7-column grid stepping 30 across and 40 down; i = 48 gives x = 180, y
    // = 240. Since each layer is 200 × 120, neighbours overlap.
    const auto x = static_cast<float>(30 * (i % 7));
    const auto y = static_cast<float>(40 * (i / 7));
    PreparedGlyphRun run;
    run.font = font.id();
    run.font_size = 18;
    run.transform = {1, 0, 0, 1, x, y};
    run.color = {0, 0, 0, 255};
    for (int g = 0; g < glyphs; ++g) {
      // Glyph ids cycle through 30..119, and positions wrap every 20 glyphs. For example, g = 45
      // gives id 75 at x = 47.5, y = 44.
      run.glyphs.push_back({static_cast<std::uint32_t>(30 + g % 90),
                            9.5f * static_cast<float>(g % 20), 22.0f * static_cast<float>(g / 20)});
    }
    PreparedPath balloon;
    balloon.color = {255, 255, 255, 255};
    // Two cubic curves from (0, 20) out to (200, 20) and back make a closed oval 200 wide and 40
    // tall.
    balloon.elements = {MoveTo{0, 20}, CurveTo{0, 0, 200, 0, 200, 20},
                        CurveTo{200, 40, 0, 40, 0, 20}, ClosePath{}};
    PreparedLayer layer;
    layer.id = entity(2 + i);
    // geometry and bounds are in page coordinates, local_bounds in the layer's own, and placement
    // translates one to the other by (x, y).
    layer.geometry = {{x, y}, {x + 200, y}, {x + 200, y + 120}, {x, y + 120}};
    layer.bounds = {x, y, 200, 120};
    layer.local_bounds = {0, 0, 200, 120};
    layer.opacity = 1;
    layer.kind = PreparedLayerKind::Vector;
    layer.placement = {1, 0, 0, 1, x, y};
    // The balloon comes first in the command list, so it sits under the glyph run.
    layer.content = PreparedScene{{balloon, run}};
    layer.element_frame = PreparedElementFrame{x, y, 200, 120, 0};
    bundle.frame.layers.push_back(std::move(layer));
  }
  // Each resource is listed once even though all 49 glyph runs refer to the same font.
  bundle.resources = {png, font};
  return bundle;
}

// Built on the first call and kept for the life of the process; every benchmark after that reuses
// the same manifest.
const PreparedFrameManifest& manifest() {
  static const PreparedFrameManifest m = *busy_page().manifest();
  return m;
}

const std::vector<std::uint8_t>& packet() {
  // Cached encoding: its size feeds the bytes-processed figures, and BM_ManifestDecode reads it as
  // input.
  static const std::vector<std::uint8_t> bytes = *manifest().encode();
  return bytes;
}

void BM_ManifestEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = manifest().encode();
    benchmark::DoNotOptimize(bytes);
  }
  // Throughput assumes every encode yields as many bytes as the cached packet.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet().size()));
}
BENCHMARK(BM_ManifestEncode);

// Decoding includes the validation that every read packet goes through.
void BM_ManifestDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto m = PreparedFrameManifest::decode(packet());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet().size()));
}
BENCHMARK(BM_ManifestDecode);

void BM_ManifestValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto ok = manifest().validate();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ManifestValidate);

void BM_BundleManifest(benchmark::State& state) {
  // The bundle is built outside the loop, so only the derivation of the manifest from it is timed.
  const PreparedFrameBundle bundle = busy_page();
  for (auto _ : state) {
    auto m = bundle.manifest();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BundleManifest);

// ---- yardstick: the same manifest as a JSON value, written and read as MessagePack ----

nlohmann::json affine_json(const Affine& a) {
  // Writes the affine's coefficients as a plain array of doubles.
  return nlohmann::json(std::vector<double>(a.begin(), a.end()));
}

// Rebuilds the manifest as a JSON value for the MessagePack comparison. Ids and bytes become JSON
// binary values, and path elements keep only their variant index, not their coordinates.
nlohmann::json manifest_json(const PreparedFrameManifest& m) {
  using nlohmann::json;
  json layers = json::array();
  for (const PreparedLayer& layer : m.frame.layers) {
    json geometry = json::array();
    for (const Point& p : layer.geometry)
      geometry.push_back({p.x, p.y});
    json content;
    // Any content that is not a raster is read as a scene; std::get throws bad_variant_access if
    // it is neither.
    if (const auto* raster = std::get_if<PreparedRaster>(&layer.content)) {
      json tiles = json::array();
      for (const auto& t : raster->tiles) {
        tiles.push_back(
            {t.x, t.y, t.width, t.height, t.pad_left, t.pad_top, t.pad_right, t.pad_bottom});
      }
      content = {{"source", json::binary(std::vector<std::uint8_t>(raster->source.bytes().begin(),
                                                                   raster->source.bytes().end()))},
                 {"width", raster->width},
                 {"height", raster->height},
                 {"tiles", tiles}};
    } else {
      json commands = json::array();
      for (const auto& command : std::get<PreparedScene>(layer.content).commands) {
        if (const auto* run = std::get_if<PreparedGlyphRun>(&command)) {
          json glyphs = json::array();
          for (const auto& g : run->glyphs)
            glyphs.push_back({g.id, g.x, g.y});
          commands.push_back({{"font", json::binary(std::vector<std::uint8_t>(
                                           run->font.bytes().begin(), run->font.bytes().end()))},
                              {"size", run->font_size},
                              {"transform", affine_json(run->transform)},
                              {"color", {run->color.r, run->color.g, run->color.b, run->color.a}},
                              {"glyphs", glyphs}});
        } else {
          // A command that is not a glyph run is read as a path in the same way.
          const auto& path = std::get<PreparedPath>(command);
          json elements = json::array();
          for (const auto& e : path.elements)
            elements.push_back(e.index());
          commands.push_back({{"fill", path.fill_rule},
                              {"transform", affine_json(path.transform)},
                              {"elements", elements}});
        }
      }
      content = {{"commands", commands}};
    }
    layers.push_back(
        {{"geometry", geometry},
         {"bounds", {layer.bounds.x, layer.bounds.y, layer.bounds.width, layer.bounds.height}},
         {"opacity", layer.opacity},
         {"visible", layer.visible},
         {"placement", affine_json(layer.placement)},
         {"content", content}});
  }
  return {{"revision", m.frame.revision},
          {"width", m.frame.width},
          {"height", m.frame.height},
          {"normalization", affine_json(m.frame.normalization)},
          {"layers", layers}};
}

void BM_YardstickMsgpackEncode(benchmark::State& state) {
  // The JSON value is built before the loop, so only the MessagePack writing is timed.
  const nlohmann::json json = manifest_json(manifest());
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = nlohmann::json::to_msgpack(json);
    // Bytes processed uses the size from the last pass, since every pass writes the same value.
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_YardstickMsgpackEncode);

void BM_YardstickMsgpackDecode(benchmark::State& state) {
  // Encoded once; each pass parses the same bytes back into a JSON value.
  const auto bytes = nlohmann::json::to_msgpack(manifest_json(manifest()));
  for (auto _ : state) {
    auto json = nlohmann::json::from_msgpack(bytes);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_YardstickMsgpackDecode);

}  // namespace
}  // namespace tovana::rasterizer

BENCHMARK_MAIN();
