/*
 * Turns a prepared frame bundle into a shared, immutable Frame, then turns that Frame into ordered
 * compositor commands. into_frame_with_raster_sources validates the resources and the manifest and
 * indexes the resources by id. compile_frame then compiles each prepared layer according to its
 * kind, stopping at the first error. One FontHandles cache is shared by all vector layers of a
 * frame, so glyph runs naming the same font resource share a handle. composition_commands walks
 * the compiled layers in order. It gathers each run of vector layers into one scene through
 * append_vector_with_presentation and flushes that scene whenever a raster layer arrives.
 */
#include "rasterizer/frame.hpp"

#include "base/try.hpp"
#include "rasterizer/affine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovana::rasterizer::frame {

namespace {

// A NaN or infinite opacity fails the isfinite test, and zero or a negative opacity fails the last
// test, so such layers are treated like hidden ones.
bool drawable(bool visible, float opacity) {
  return visible && std::isfinite(opacity) && opacity > 0;
}

// The resulting path may have no segments, for example when the prepared path has no elements;
// compile_vector skips such paths.
vector::Path outline_of(const PreparedPath& p) {
  vector::Path out;
  for (const auto& element : p.elements)
    out.push(element);
  return out;
}

// One handle per distinct font in a compiled frame.
class FontHandles {
 public:
  // Handles are keyed by the run's font resource id alone. The first request creates the handle
  // from the font bytes, that run's font_index and a fresh id. Every later request for the same
  // resource id returns that stored handle unchanged.
  const vector::FontHandle& get(const PreparedGlyphRun& run, const PreparedFont& font) {
    auto it = handles_.find(run.font);
    if (it == handles_.end()) {
      it = handles_
               .emplace(run.font, vector::FontHandle{font.bytes, run.font_index,
                                                     vector::FontHandle::next_id()})
               .first;
    }
    return it->second;
  }

 private:
  std::unordered_map<ResourceId, vector::FontHandle> handles_;
};

// Returns null both when the id is unknown and when the resource under it holds a variant other
// than a font.
const PreparedFont* font_resource(const std::unordered_map<ResourceId, PreparedResource>& resources,
                                  const ResourceId& id) {
  auto it = resources.find(id);
  if (it == resources.end()) return nullptr;
  return std::get_if<PreparedFont>(&it->second.value());
}

tl::expected<LayerData, Error> compile_vector(
    const PreparedScene& content, const std::unordered_map<ResourceId, PreparedResource>& resources,
    FontHandles& handles) {
  // The source keeps the prepared commands and the font bytes they use next to the built scene.
  // emplace ignores a font id already present, so each font's bytes are stored once.
  auto source = std::make_shared<VectorSource>();
  source->commands = content.commands;
  // This first pass only collects fonts and never fails; a missing font is reported by the second
  // pass, when the run is built.
  for (const auto& command : content.commands) {
    if (const auto* run = std::get_if<PreparedGlyphRun>(&command)) {
      if (const auto* font = font_resource(resources, run->font)) {
        source->fonts.emplace(run->font, font->bytes);
      }
    }
  }
  auto scene = std::make_shared<vector::Scene>();
  for (const auto& command : content.commands) {
    if (const auto* path = std::get_if<PreparedPath>(&command)) {
      vector::Path outline = outline_of(*path);
      // A path without segments would add nothing to the scene, so it is dropped instead of
      // filled.
      if (!outline.has_segments()) continue;
      scene->fill(
          path->fill_rule == kFillEvenOdd ? vector::FillRule::EvenOdd : vector::FillRule::NonZero,
          path->transform, vector::Color::from_bytes(path->color), outline);
      continue;
    }
    // Any command that is not a path is read here as a glyph run.
    const auto& run = std::get<PreparedGlyphRun>(command);
    const PreparedFont* font = font_resource(resources, run.font);
    if (!font) {
      return tl::make_unexpected(Error::invalid("glyph run references a missing font resource"));
    }
    vector::GlyphRun glyphs;
    glyphs.font = handles.get(run, *font);
    glyphs.font_size = run.font_size;
    glyphs.transform = run.transform;
    glyphs.hint = run.hint;
    // Variation coordinates and the glyph transform are copied only when present, so an absent
    // value leaves the GlyphRun's own default in place.
    if (!run.normalized_coords.empty()) glyphs.normalized_coords = run.normalized_coords;
    if (run.glyph_transform) glyphs.glyph_transform = run.glyph_transform;
    // Emboldening is attached only when at least one of its two strengths is nonzero.
    if (run.embolden[0] != 0 || run.embolden[1] != 0) {
      glyphs.embolden = vector::Embolden{run.embolden[0], run.embolden[1], 4.0, 0.1};
    }
    glyphs.color = vector::Color::from_bytes(run.color);
    glyphs.glyphs.reserve(run.glyphs.size());
    for (const auto& g : run.glyphs)
      glyphs.glyphs.push_back({g.id, g.x, g.y});
    scene->draw_glyphs(std::move(glyphs));
  }
  // Only the content fields are set here; compile_frame fills in opacity, visibility, bounds,
  // placement and geometry.
  LayerData data;
  data.scene = std::move(scene);
  data.vector_source = std::move(source);
  return data;
}

// Fails unless the source id names an encoded raster whose size equals the raster's. With native
// sources, it also fails unless a decoded buffer of exactly width × height × 4 bytes is installed
// for that id.
tl::expected<LayerData, Error> compile_raster(
    const PreparedRaster& raster, const std::unordered_map<ResourceId, PreparedResource>& resources,
    const NativeRasterSources* native) {
  auto it = resources.find(raster.source);
  const PreparedEncodedRaster* encoded =
      it == resources.end() ? nullptr : std::get_if<PreparedEncodedRaster>(&it->second.value());
  if (!encoded) {
    return tl::make_unexpected(
        Error::invalid("raster references a missing encoded source resource"));
  }
  if (encoded->width != raster.width || encoded->height != raster.height) {
    return tl::make_unexpected(Error::invalid("encoded source dimensions do not match the raster"));
  }
  RasterImage image;
  image.source = raster.source;
  image.width = raster.width;
  image.height = raster.height;
  // Without native sources, pixels stays empty and only the tile list is produced.
  if (native) {
    auto found = native->find(raster.source);
    if (found == native->end()) {
      return tl::make_unexpected(Error::invalid(
          fmt::format("native raster source {} is not installed", raster.source.to_string())));
    }
    // The product is computed in 64 bits so that large sizes cannot wrap. For example, a 100 × 50
    // raster needs exactly 20000 bytes.
    if (std::uint64_t{raster.width} * raster.height * 4 != found->second.size()) {
      return tl::make_unexpected(
          Error::invalid("native raster byte length does not match its dimensions"));
    }
    image.pixels = found->second;
  }
  auto tiles = std::make_shared<RasterTiles>();
  tiles->reserve(raster.tiles.size());
  for (const auto& tile : raster.tiles) {
    // Each tile is paired with a content id derived from the source id and the tile, in the
    // prepared tile order.
    tiles->emplace_back(ResourceId::for_raster_tile(raster.source, tile), tile);
  }
  image.tiles = std::move(tiles);
  LayerData data;
  // An empty scene keeps data.scene non-null for raster layers too.
  data.scene = std::make_shared<vector::Scene>();
  data.raster = std::move(image);
  return data;
}

}  // namespace

void Layer::append_vector_with_presentation(vector::Scene& scene, const std::optional<Affine>& base,
                                            bool visible, float opacity) const {
  // Raster layers are drawn through separate Raster commands, so they never add anything to a
  // vector scene.
  if (!drawable(visible, opacity) || data_->raster) return;
  const Affine transform = base ? compose(*base, data_->transform) : data_->transform;
  // An opacity above 1 is clamped, so 2.5 takes the direct path below. An opacity of 0.4 is drawn
  // inside a group clipped to the local bounds.
  const float alpha = std::min(opacity, 1.0f);
  if (alpha < 1) {
    const Rect& b = data_->local_bounds;
    scene.push_layer(transform, vector::Path::rect(b.x, b.y, b.width, b.height), alpha);
    scene.append(*data_->scene, transform);
    scene.pop_layer();
    return;
  }
  scene.append(*data_->scene, transform);
}

std::vector<CompositionCommand> Frame::composition_commands(std::uint32_t factor) const {
  // Every component of the normalization, translation included, is multiplied by the factor. For
  // example, factor 2 doubles both the scale and the offset, while factors 0 and 1 leave it as it
  // is.
  const double f = factor <= 1 ? 1.0 : double(factor);
  Affine base = data_->normalization;
  for (double& v : base)
    v *= f;
  std::vector<CompositionCommand> out;
  VectorCommand collected;
  // Records whether any drawable vector layer has been appended since the last flush, so that runs
  // of only hidden layers produce no command.
  bool collected_content = false;
  for (const Layer& layer : *data_->layers) {
    const LayerData& d = layer.data();
    if (d.raster) {
      // The pending vector run is emitted before the raster layer, keeping the compositor's order
      // identical to the layer order.
      if (collected_content) {
        out.emplace_back(std::move(collected));
        collected = VectorCommand{};
      }
      if (drawable(d.visible, d.opacity)) {
        RasterCommand raster;
        raster.tiles = d.raster->tiles;
        raster.source = d.raster->source;
        raster.pixels = d.raster->pixels;
        raster.width = d.raster->width;
        raster.height = d.raster->height;
        raster.transform = compose(base, d.transform);
        raster.opacity = std::min(d.opacity, 1.0f);
        raster.erase = false;
        out.emplace_back(std::move(raster));
      }
      // The run is closed even when the raster layer itself is not drawable; vector layers after
      // it start a new command.
      collected_content = false;
      continue;
    }
    // Hidden or zero-opacity layers append nothing, so they neither split nor extend a run.
    layer.append_vector_with_presentation(collected.scene, base, d.visible, d.opacity);
    if (drawable(d.visible, d.opacity)) collected_content = true;
  }
  // Flushes the last run when the frame ends on vector layers.
  if (collected_content) out.emplace_back(std::move(collected));
  return out;
}

tl::expected<Frame, Error> compile_frame(
    const PreparedFrame& frame, const std::unordered_map<ResourceId, PreparedResource>& resources,
    const NativeRasterSources* native) {
  auto data = std::make_shared<FrameData>();
  auto layers = std::make_shared<std::vector<Layer>>();
  layers->reserve(frame.layers.size());
  FontHandles handles;
  for (const PreparedLayer& prepared : frame.layers) {
    // The index is recorded before compilation, so it is the layer's position among the
    // successfully compiled layers; with a duplicate id, emplace keeps the first position.
    data->layer_index.emplace(prepared.id, layers->size());
    // This error stands when neither branch below matches, that is, when the layer's kind and its
    // content variant disagree.
    tl::expected<LayerData, Error> compiled =
        tl::make_unexpected(Error::invalid("prepared layer kind and content do not match"));
    if (const auto* scene = std::get_if<PreparedScene>(&prepared.content);
        scene && prepared.kind == PreparedLayerKind::Vector) {
      compiled = compile_vector(*scene, resources, handles);
    } else if (const auto* raster = std::get_if<PreparedRaster>(&prepared.content);
               raster && prepared.kind == PreparedLayerKind::Raster) {
      compiled = compile_raster(*raster, resources, native);
    }
    // TRY returns the first layer error from compile_frame, so no partially compiled frame is ever
    // returned.
    LayerData layer = TRY(std::move(compiled));
    layer.geometry = std::make_shared<const std::vector<Point>>(prepared.geometry);
    layer.opacity = prepared.opacity;
    layer.visible = prepared.visible;
    layer.local_bounds = prepared.local_bounds;
    layer.transform = prepared.placement;
    layers->emplace_back(std::make_shared<const LayerData>(std::move(layer)));
  }
  data->layers = std::move(layers);
  data->revision = frame.revision;
  data->page = frame.page;
  data->x = frame.x;
  data->y = frame.y;
  data->normalization = frame.normalization;
  data->width = frame.width;
  data->height = frame.height;
  return Frame(std::move(data));
}

// Every resource is validated in order before the manifest, and the first failure is returned.
// Resources are then moved into a map by id, where emplace keeps the first of any duplicate ids.
tl::expected<Frame, Error> into_frame_with_raster_sources(PreparedFrameBundle bundle,
                                                          const NativeRasterSources* native) {
  for (const auto& resource : bundle.resources)
    TRY(resource.validate());
  TRY(bundle.manifest());
  std::unordered_map<ResourceId, PreparedResource> resources;
  resources.reserve(bundle.resources.size());
  for (auto& resource : bundle.resources) {
    const ResourceId id = resource.id();
    resources.emplace(id, std::move(resource));
  }
  return compile_frame(bundle.frame, resources, native);
}

}  // namespace tovana::rasterizer::frame
