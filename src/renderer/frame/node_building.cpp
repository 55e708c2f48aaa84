/*
 * Builds retained nodes from descriptors and assembles them into a page frame. build_node either
 * sends text through the text renderer or wraps an already loaded image, after size checks, as an
 * encoded raster. font_requests collects the distinct fonts that the text descriptors name.
 * assemble_frame pairs draft i with node i and derives one placement matrix per layer. It carries
 * layer bounds, text rectangles and node diagnostics through that matrix before preparing the
 * bundle.
 */
#include "renderer/frame/node_building.hpp"

#include "base/panic.hpp"
#include "base/try.hpp"
#include "renderer/text/text_renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace tovana::renderer {
namespace {

std::string size_text(const rasterizer::RasterSize& size) {
  return fmt::format("({}, {})", size.width, size.height);
}

// Lowers only the bytes A to Z; every other byte, UTF-8 sequences included, is kept as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr double kRadians = 0.017453292519943295;

// The matrix from node to page coordinates, in the order map_rect applies it: x' = m0·x + m2·y +
// m4, y' = m1·x + m3·y + m5.
rasterizer::Affine placement_of(const LayerDraft& draft, const RetainedNode& node) {
  const rasterizer::Rect& r = draft.bounds;
  // Text is rotated by the draft's angle about the centre of its bounds, so the local centre (w/2,
  // h/2) lands on (r.x + w/2, r.y + h/2). At angle 0 this is a plain move to (r.x, r.y); at 90 it
  // gives {0, 1, -1, 0, r.x + w/2 + h/2, r.y + h/2 - w/2}.
  if (draft.descriptor.text() != nullptr) {
    const double t = static_cast<double>(draft.angle) * kRadians;
    const double c = std::cos(t), s = std::sin(t);
    const double w = r.width, h = r.height;
    return {c, s, -s, c, r.x + w / 2 - c * w / 2 + s * h / 2, r.y + h / 2 - s * w / 2 - c * h / 2};
  }
  // Other nodes are stretched from their local size onto the bounds without rotation: a 100×50
  // node placed into 200×100 at (10, 20) gives {2, 0, 0, 2, 10, 20}.
  const double width = node.local_bounds.width, height = node.local_bounds.height;
  return {r.width / width, 0, 0, r.height / height, r.x, r.y};
}

// The box around all four mapped corners, computed in double and narrowed to float; a w×h
// rectangle turned 90° comes back h×w.
rasterizer::Rect map_rect(const rasterizer::Affine& m, const rasterizer::Rect& r) {
  const std::array<std::array<double, 2>, 4> corners{
      {{r.x, r.y}, {r.x + r.width, r.y}, {r.x, r.y + r.height}, {r.x + r.width, r.y + r.height}}};
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const auto& [x, y] : corners) {
    const double px = m[0] * x + m[2] * y + m[4], py = m[1] * x + m[3] * y + m[5];
    min_x = std::min(min_x, px);
    min_y = std::min(min_y, py);
    max_x = std::max(max_x, px);
    max_y = std::max(max_y, py);
  }
  return {static_cast<float>(min_x), static_cast<float>(min_y), static_cast<float>(max_x - min_x),
          static_cast<float>(max_y - min_y)};
}

// Only an overflow's area is moved to page coordinates; every other diagnostic is copied
// unchanged.
RenderDiagnostic to_page(const RenderDiagnostic& diagnostic, const rasterizer::Affine& m) {
  RenderDiagnostic out = diagnostic;
  if (auto* overflow = std::get_if<RenderDiagnostic::Overflow>(&out.data)) {
    overflow->area = map_rect(m, overflow->area);
  }
  return out;
}

}  // namespace

expected<SharedNode, Error> build_node(const NodeDescriptor& descriptor, Fonts& fonts,
                                       const ImageMap& images) {
  if (const TextNodeDescriptor* text = descriptor.text()) {
    TextNodeParts parts = TRY(TextRenderer::render_descriptor(*text, fonts));
    return RetainedNode::text(*text, std::move(parts));
  }
  const ImageNodeDescriptor& image = *descriptor.image();
  // Images are only looked up here, by blob; nothing is loaded.
  const auto found = images.find(image.blob);
  if (found == images.end()) {
    return tl::make_unexpected(
        Error::invalid_input(fmt::format("image blob {} was not loaded", image.blob.to_string())));
  }
  const images::DecodedImage& decoded = *found->second;
  const rasterizer::RasterSize size{decoded.width, decoded.height};
  // The expected size is checked before the base size, so a blob that is wrong on both reports
  // only the first message.
  if (image.expected_size && *image.expected_size != size) {
    return tl::make_unexpected(Error::invalid_input(
        fmt::format("blob {} decoded as {}x{}, expected {}", image.blob.to_string(), size.width,
                    size.height, size_text(*image.expected_size))));
  }
  if (image.base_size && *image.base_size != size) {
    return tl::make_unexpected(Error::invalid_input(
        fmt::format("base image blob {} is {}x{}, expected {}", image.blob.to_string(), size.width,
                    size.height, size_text(*image.base_size))));
  }
  // When no prepared resource can be made, the id is computed from the same size, media type and
  // bytes. The raster therefore carries an id either way, and carries the resource only when it
  // exists.
  auto resource = rasterizer::PreparedResource::encoded_raster(size.width, size.height,
                                                               image.media_type, decoded.bytes);
  const rasterizer::ResourceId id =
      resource ? resource->id()
               : rasterizer::ResourceId::for_encoded_raster(size.width, size.height,
                                                            image.media_type, decoded.bytes.span());
  RasterImage raster{image.media_type, decoded.bytes, image.blob, id, size.width, size.height};
  if (resource) {
    raster.resource = std::make_shared<const rasterizer::PreparedResource>(*std::move(resource));
  }
  return RetainedNode::image(image, std::move(raster));
}

// The family is the node's own, else its first fallback; a node with neither asks for nothing, and
// the index half of each pair is not read. Keys fold ASCII case and count an unset style as
// normal, while the request keeps the first spelling and style as given. For example, "Serif" bold
// with no style, then "serif" bold normal, yields one request for "Serif" with no style.
std::vector<FontRequest> font_requests(
    const std::vector<std::pair<std::size_t, NodeDescriptor>>& nodes) {
  using Key = std::tuple<std::string, std::optional<std::uint16_t>, FontStyle>;
  std::vector<Key> seen;
  std::vector<FontRequest> out;
  for (const auto& [index, descriptor] : nodes) {
    const TextNodeDescriptor* text = descriptor.text();
    if (text == nullptr) continue;
    const std::string* family = text->font_family              ? &*text->font_family
                                : text->fallback_fonts.empty() ? nullptr
                                                               : &text->fallback_fonts.front();
    if (family == nullptr) continue;
    Key key{ascii_lower(*family), text->weight, text->style.value_or(FontStyle::kNormal)};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(FontRequest{*family, text->weight, text->style});
  }
  return out;
}

expected<Frame, Error> assemble_frame(const CompiledPage& page,
                                      const std::vector<SharedNode>& nodes,
                                      FrameStatistics statistics,
                                      std::shared_ptr<const CompiledPage> plan) {
  auto layers = std::make_shared<std::vector<Layer>>();
  auto index = std::make_shared<std::map<scene::EntityId, std::size_t>>();
  // The page's own diagnostics come first; each node's diagnostics follow in layer order, mapped
  // to page coordinates.
  auto diagnostics = std::make_shared<std::vector<RenderDiagnostic>>(page.diagnostics);
  layers->reserve(page.layers.size());
  // Runs to the shorter of the drafts and the nodes, so an unpaired draft or node adds no layer.
  for (std::size_t i = 0; i < page.layers.size() && i < nodes.size(); ++i) {
    const LayerDraft& draft = page.layers[i];
    const RetainedNode& node = *nodes[i];
    const rasterizer::Affine placement = placement_of(draft, node);
    const rasterizer::Rect bounds = map_rect(placement, node.local_bounds);
    LayerKind kind = RasterLayerData{};
    if (const auto* raster = std::get_if<RasterLayerData>(&draft.metadata)) {
      kind = *raster;
    } else {
      // Non-raster metadata must be text metadata (std::get throws otherwise), and the node must
      // hold text content. That content gives the face names, size, colour and the two rectangles;
      // the rest comes from the draft.
      const auto& said = std::get<TextDraftMetadata>(draft.metadata);
      const TextContent* content = node.text_content();
      if (content == nullptr) base::panic("text descriptor must build text metadata");
      LocalTextMetadata text;
      text.text = said.text;
      text.language = said.language;
      text.angle = said.angle;
      text.writing_mode = said.writing_mode;
      text.alignment = said.alignment;
      text.face_names = content->metadata.face_names;
      text.first_rect = map_rect(placement, content->metadata.first_rect);
      text.second_rect = map_rect(placement, content->metadata.second_rect);
      text.font_size = content->metadata.font_size;
      text.color = content->metadata.color;
      kind = std::move(text);
    }
    if (node.diagnostics) {
      for (const RenderDiagnostic& d : *node.diagnostics)
        diagnostics->push_back(to_page(d, placement));
    }
    auto data = std::make_shared<const LayerData>(
        LayerData{draft.geometry, std::move(kind), draft.opacity, draft.visible, nodes[i],
                  draft.dependencies, draft.entity, bounds, placement});
    // emplace keeps the first position when two drafts share an entity, though both still become
    // layers.
    index->emplace(draft.entity, layers->size());
    layers->emplace_back(std::move(data));
  }
  // A failure to prepare the bundle is returned, and no frame is made.
  rasterizer::PreparedFrameBundle prepared = TRY(prepare_frame(
      page.revision, page.page, page.width, page.height, 0, 0, rasterizer::kIdentity, *layers));
  auto data = std::make_shared<FrameData>(page.page);
  data->language = page.language;
  data->layers = std::move(layers);
  data->layer_index = std::move(index);
  data->dependencies = page.dependencies;
  data->diagnostics = std::move(diagnostics);
  data->prepared = std::make_shared<const rasterizer::PreparedFrameBundle>(std::move(prepared));
  data->revision = page.revision;
  data->statistics = statistics;
  data->width = page.width;
  data->height = page.height;
  data->plan = std::move(plan);
  return Frame(std::move(data));
}

}  // namespace tovana::renderer
