// The canvas packets: a manifest packet per frame and a resource packet per resource. Records are
// their fields in declaration order with nothing between them; see compact.hpp for the values.

#include "rasterizer/compact.hpp"
#include "rasterizer/prepared.hpp"

#include <algorithm>

namespace tovana::rasterizer {
namespace {

using compact::Decoded;
using compact::Reader;
using compact::Writer;

// Manifest packets begin with these eight bytes. decode compares them only after the whole packet
// has parsed, so a packet that is malformed and also carries the wrong magic is reported as a
// decode error, not as a magic mismatch.
constexpr std::array<std::uint8_t, 8> kManifestMagic = {'L', 'M', 'K', 'M', 'A', 'N', 'F', 0};
constexpr std::array<std::uint8_t, 8> kResourceMagic = {'L', 'M', 'K', 'R', 'S', 'R', 'C', 0};
// encode writes these versions and decode accepts only an exact match. Any other value, lower or
// higher, is rejected through the unsupported-version errors. A layout change read under an
// unchanged version would be parsed field by field in the wrong places.
constexpr std::uint16_t kManifestVersion = 4;
constexpr std::uint16_t kResourceVersion = 3;

// The fewest bytes that one element of each list can take. Counts are checked against them so
// that memory reserved for a list stays within a small multiple of the packet's size.
constexpr std::size_t kMinPoint = 16;
constexpr std::size_t kMinTile = 8;           // eight one-byte varints
// A glyph is a varint id of at least one byte plus two four-byte floats, which gives 1 + 4 + 4 =
// 9.
constexpr std::size_t kMinGlyph = 1 + 4 + 4;  // id, x, y
constexpr std::size_t kMinCoord = 1;
constexpr std::size_t kMinPathElement = 1;               // ClosePath
// The smallest command is a Path: one tag byte, one fill-rule byte, the 48 bytes of an affine,
// four colour bytes and a one-byte element count of zero, 55 in all. A glyph run is longer, since
// its 32-byte font id alone exceeds that.
constexpr std::size_t kMinCommand = 1 + 1 + 48 + 4 + 1;  // a Path without elements
// Id 16, point count 1, two rects 32, visible 1, opacity 4, kind 1, placement 48, then a content
// tag and a zero command count (2) and an absent element-frame flag (1), 106 in all. An empty
// scene is shorter than raster content, which carries a 32-byte source id.
constexpr std::size_t kMinLayer = 16 + 1 + 16 + 16 + 1 + 4 + 1 + 48 + 2 + 1;  // empty vector
// A 32-byte id, an absent raster-size flag and a one-byte byte_length varint, 34 in all.
constexpr std::size_t kMinResourceRef = 32 + 1 + 1;

// ---- writing ----

void write_affine(Writer& w, const Affine& a) {
  // read_affine reads the same number of f64 values in the same order, so both sides must walk
  // Affine identically.
  for (double v : a)
    w.f64(v);
}

void write_rect(Writer& w, const Rect& r) {
  w.f32(r.x);
  w.f32(r.y);
  w.f32(r.width);
  w.f32(r.height);
}

void write_color(Writer& w, const Rgba& c) {
  w.u8(c.r);
  w.u8(c.g);
  w.u8(c.b);
  w.u8(c.a);
}

// Writes the source id, then the size, then each tile as eight varints. read_raster reads those
// eight fields back in exactly this order.
void write_raster(Writer& w, const PreparedRaster& raster) {
  w.fixed(raster.source.bytes());
  w.varint(raster.width);
  w.varint(raster.height);
  w.varint(raster.tiles.size());
  for (const PreparedRasterTile& t : raster.tiles) {
    for (std::uint32_t v :
         {t.x, t.y, t.width, t.height, t.pad_left, t.pad_top, t.pad_right, t.pad_bottom}) {
      w.varint(v);
    }
  }
}

// The field order here must mirror read_glyph_run one to one. The optional glyph transform is
// preceded by a presence flag, so a reader can tell whether the next 48 bytes belong to it.
void write_glyph_run(Writer& w, const PreparedGlyphRun& run) {
  w.fixed(run.font.bytes());
  w.varint(run.font_index);
  w.f32(run.font_size);
  w.varint(run.normalized_coords.size());
  // Zigzag keeps small negative coordinates short, as it does for positive ones.
  for (std::int16_t c : run.normalized_coords)
    w.zigzag16(c);
  write_affine(w, run.transform);
  w.presence(run.glyph_transform.has_value());
  if (run.glyph_transform) write_affine(w, *run.glyph_transform);
  w.boolean(run.hint);
  w.f32(run.embolden[0]);
  w.f32(run.embolden[1]);
  write_color(w, run.color);
  w.varint(run.glyphs.size());
  for (const PreparedGlyph& g : run.glyphs) {
    w.varint(g.id);
    w.f32(g.x);
    w.f32(g.y);
  }
}

// The tag is the variant's alternative index. read_path_element maps 0 to MoveTo, 1 to LineTo, 2
// to QuadTo, 3 to CurveTo and 4 to ClosePath, so PathElement's alternatives must stay in that
// order. ClosePath writes only its tag.
void write_path_element(Writer& w, const PathElement& element) {
  w.varint(element.index());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, QuadTo>) {
          for (double v : {e.x1, e.y1, e.x, e.y})
            w.f64(v);
        } else if constexpr (std::is_same_v<E, CurveTo>) {
          for (double v : {e.x1, e.y1, e.x2, e.y2, e.x, e.y})
            w.f64(v);
        } else if constexpr (!std::is_same_v<E, ClosePath>) {
          w.f64(e.x);
          w.f64(e.y);
        }
      },
      element);
}

void write_path(Writer& w, const PreparedPath& path) {
  w.u8(path.fill_rule);
  write_affine(w, path.transform);
  write_color(w, path.color);
  w.varint(path.elements.size());
  for (const PathElement& e : path.elements)
    write_path_element(w, e);
}

// The content tag written here selects raster (0) or scene (1), as read_layer expects. The else
// branch assumes a layer's content can be only one of those two.
void write_layer(Writer& w, const PreparedLayer& layer) {
  w.fixed(layer.id);
  w.varint(layer.geometry.size());
  for (const Point& p : layer.geometry) {
    w.f64(p.x);
    w.f64(p.y);
  }
  write_rect(w, layer.bounds);
  write_rect(w, layer.local_bounds);
  w.boolean(layer.visible);
  w.f32(layer.opacity);
  // The kind is written as one byte, but read_layer reads it as a two-way variant index, so only
  // kinds 0 and 1 survive a round trip.
  w.u8(static_cast<std::uint8_t>(layer.kind));
  write_affine(w, layer.placement);
  w.varint(layer.content.index());
  if (const auto* raster = std::get_if<PreparedRaster>(&layer.content)) {
    write_raster(w, *raster);
  } else {
    const auto& scene = std::get<PreparedScene>(layer.content);
    w.varint(scene.commands.size());
    for (const PreparedSceneCommand& command : scene.commands) {
      w.varint(command.index());
      if (const auto* run = std::get_if<PreparedGlyphRun>(&command)) {
        write_glyph_run(w, *run);
      } else {
        write_path(w, std::get<PreparedPath>(command));
      }
    }
  }
  // A presence flag, then five floats in the order read_layer fills them: x, y, width, height,
  // angle.
  w.presence(layer.element_frame.has_value());
  if (const auto& f = layer.element_frame) {
    for (float v : {f->x, f->y, f->width, f->height, f->angle_degrees})
      w.f32(v);
  }
}

// Writes the frame header, then every layer, then the resource references. The origin uses zigzag
// because it can be negative. A reference's raster size follows its presence flag only when the
// reference has one.
void write_manifest(Writer& w, const PreparedFrameManifest& manifest) {
  const PreparedFrame& frame = manifest.frame;
  w.varint(frame.revision);
  w.fixed(frame.page);
  w.varint(frame.width);
  w.varint(frame.height);
  w.zigzag32(frame.x);
  w.zigzag32(frame.y);
  write_affine(w, frame.normalization);
  w.varint(frame.layers.size());
  for (const PreparedLayer& layer : frame.layers)
    write_layer(w, layer);
  w.varint(manifest.resources.size());
  for (const PreparedResourceRef& ref : manifest.resources) {
    w.fixed(ref.id.bytes());
    w.presence(ref.raster_size.has_value());
    if (ref.raster_size) {
      w.varint(ref.raster_size->width);
      w.varint(ref.raster_size->height);
    }
    w.varint(ref.byte_length);
  }
}

// This returns Decoded so that a failure from w.text on the media type can reach
// PreparedResourcePacket::encode, which reports it as Error::encode. That is the only fallible
// step here.
Decoded<void> write_resource(Writer& w, const PreparedResource& resource) {
  // Tag 0 is a font and any other tag is an encoded raster, matching read_resource.
  w.varint(resource.value().index());
  if (const auto* font = std::get_if<PreparedFont>(&resource.value())) {
    w.fixed(font->id.bytes());
    w.byte_string(font->bytes.span());
  } else {
    const auto& raster = std::get<PreparedEncodedRaster>(resource.value());
    w.fixed(raster.id.bytes());
    w.varint(raster.width);
    w.varint(raster.height);
    TRY(w.text(raster.media_type));
    w.byte_string(raster.bytes.span());
  }
  return {};
}

// ---- reading ----

Decoded<Affine> read_affine(Reader& r) {
  Affine a;
  for (double& v : a)
    v = TRY(r.f64());
  return a;
}

Decoded<Rect> read_rect(Reader& r) {
  Rect rect;
  rect.x = TRY(r.f32());
  rect.y = TRY(r.f32());
  rect.width = TRY(r.f32());
  rect.height = TRY(r.f32());
  return rect;
}

Decoded<Rgba> read_color(Reader& r) {
  Rgba c;
  c.r = TRY(r.u8());
  c.g = TRY(r.u8());
  c.b = TRY(r.u8());
  c.a = TRY(r.u8());
  return c;
}

// Resource ids are always exactly 32 bytes, with no length prefix.
Decoded<ResourceId> read_id(Reader& r) {
  auto bytes = TRY(r.fixed<32>());
  return ResourceId(bytes);
}

Decoded<PreparedRaster> read_raster(Reader& r) {
  PreparedRaster raster;
  raster.source = TRY(read_id(r));
  raster.width = TRY(r.varint32());
  raster.height = TRY(r.varint32());
  // The count is checked before reserve, so a forged tile count cannot reserve far more than the
  // bytes that follow could fill.
  std::size_t n = TRY(r.count(kMinTile));
  raster.tiles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PreparedRasterTile t;
    for (std::uint32_t* v :
         {&t.x, &t.y, &t.width, &t.height, &t.pad_left, &t.pad_top, &t.pad_right, &t.pad_bottom}) {
      *v = TRY(r.varint32());
    }
    raster.tiles.push_back(t);
  }
  return raster;
}

Decoded<PreparedGlyphRun> read_glyph_run(Reader& r) {
  PreparedGlyphRun run;
  run.font = TRY(read_id(r));
  run.font_index = TRY(r.varint32());
  run.font_size = TRY(r.f32());
  std::size_t coords = TRY(r.count(kMinCoord));
  run.normalized_coords.reserve(coords);
  for (std::size_t i = 0; i < coords; ++i) {
    const std::int16_t c = TRY(r.zigzag16());
    run.normalized_coords.push_back(c);
  }
  run.transform = TRY(read_affine(r));
  const bool has_glyph_transform = TRY(r.presence());
  // The affine is read only when the flag was set, which mirrors write_glyph_run.
  if (has_glyph_transform) run.glyph_transform = TRY(read_affine(r));
  run.hint = TRY(r.boolean());
  run.embolden[0] = TRY(r.f32());
  run.embolden[1] = TRY(r.f32());
  run.color = TRY(read_color(r));
  std::size_t glyphs = TRY(r.count(kMinGlyph));
  run.glyphs.reserve(glyphs);
  for (std::size_t i = 0; i < glyphs; ++i) {
    PreparedGlyph g;
    g.id = TRY(r.varint32());
    g.x = TRY(r.f32());
    g.y = TRY(r.f32());
    run.glyphs.push_back(g);
  }
  return run;
}

Decoded<PathElement> read_path_element(Reader& r) {
  // variant(5, ...) rejects tags of 5 and above, so the default case is reached only for tag 4,
  // which is ClosePath and has no payload.
  const std::uint32_t index = TRY(r.variant(5, "PathElement"));
  switch (index) {
    case 0: {
      MoveTo e;
      e.x = TRY(r.f64());
      e.y = TRY(r.f64());
      return e;
    }
    case 1: {
      LineTo e;
      e.x = TRY(r.f64());
      e.y = TRY(r.f64());
      return e;
    }
    case 2: {
      QuadTo e;
      for (double* v : {&e.x1, &e.y1, &e.x, &e.y})
        *v = TRY(r.f64());
      return e;
    }
    case 3: {
      CurveTo e;
      for (double* v : {&e.x1, &e.y1, &e.x2, &e.y2, &e.x, &e.y})
        *v = TRY(r.f64());
      return e;
    }
    default:
      return ClosePath{};
  }
}

Decoded<PreparedPath> read_path(Reader& r) {
  PreparedPath path;
  path.fill_rule = TRY(r.u8());
  path.transform = TRY(read_affine(r));
  path.color = TRY(read_color(r));
  std::size_t n = TRY(r.count(kMinPathElement));
  path.elements.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PathElement element = TRY(read_path_element(r));
    path.elements.push_back(element);
  }
  return path;
}

// Each command is its tag followed by a glyph run (tag 0) or a path (tag 1).
Decoded<PreparedScene> read_scene(Reader& r) {
  PreparedScene scene;
  std::size_t n = TRY(r.count(kMinCommand));
  scene.commands.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t index = TRY(r.variant(2, "PreparedSceneCommand"));
    if (index == 0) {
      PreparedGlyphRun run = TRY(read_glyph_run(r));
      scene.commands.emplace_back(std::move(run));
    } else {
      PreparedPath path = TRY(read_path(r));
      scene.commands.emplace_back(std::move(path));
    }
  }
  return scene;
}

Decoded<PreparedLayer> read_layer(Reader& r) {
  PreparedLayer layer;
  layer.id = TRY(r.fixed<16>());
  std::size_t points = TRY(r.count(kMinPoint));
  layer.geometry.reserve(points);
  for (std::size_t i = 0; i < points; ++i) {
    Point p;
    p.x = TRY(r.f64());
    p.y = TRY(r.f64());
    layer.geometry.push_back(p);
  }
  layer.bounds = TRY(read_rect(r));
  layer.local_bounds = TRY(read_rect(r));
  layer.visible = TRY(r.boolean());
  layer.opacity = TRY(r.f32());
  const std::uint32_t kind = TRY(r.variant(2, "PreparedLayerKind"));
  // The cast gets only 0 or 1, since variant(2, ...) has already rejected other tags.
  layer.kind = static_cast<PreparedLayerKind>(kind);
  layer.placement = TRY(read_affine(r));
  const std::uint32_t content = TRY(r.variant(2, "PreparedContent"));
  if (content == 0) {
    layer.content = TRY(read_raster(r));
  } else {
    layer.content = TRY(read_scene(r));
  }
  const bool has_element_frame = TRY(r.presence());
  if (has_element_frame) {
    PreparedElementFrame f;
    for (float* v : {&f.x, &f.y, &f.width, &f.height, &f.angle_degrees})
      *v = TRY(r.f32());
    layer.element_frame = f;
  }
  return layer;
}

// Reads the fields in write_manifest's order. The revision is a 64-bit varint and the page id is
// 16 raw bytes.
Decoded<PreparedFrameManifest> read_manifest(Reader& r) {
  PreparedFrameManifest manifest;
  PreparedFrame& frame = manifest.frame;
  frame.revision = TRY(r.varint64());
  frame.page = TRY(r.fixed<16>());
  frame.width = TRY(r.varint32());
  frame.height = TRY(r.varint32());
  frame.x = TRY(r.zigzag32());
  frame.y = TRY(r.zigzag32());
  frame.normalization = TRY(read_affine(r));
  std::size_t layers = TRY(r.count(kMinLayer));
  frame.layers.reserve(layers);
  for (std::size_t i = 0; i < layers; ++i) {
    PreparedLayer layer = TRY(read_layer(r));
    frame.layers.push_back(std::move(layer));
  }
  std::size_t refs = TRY(r.count(kMinResourceRef));
  manifest.resources.reserve(refs);
  for (std::size_t i = 0; i < refs; ++i) {
    PreparedResourceRef ref;
    ref.id = TRY(read_id(r));
    const bool has_raster_size = TRY(r.presence());
    if (has_raster_size) {
      RasterSize size;
      size.width = TRY(r.varint32());
      size.height = TRY(r.varint32());
      ref.raster_size = size;
    }
    ref.byte_length = TRY(r.varint64());
    manifest.resources.push_back(ref);
  }
  return manifest;
}

Decoded<PreparedResource> read_resource(Reader& r) {
  const std::uint32_t index = TRY(r.variant(2, "PreparedResource"));
  if (index == 0) {
    PreparedFont font;
    font.id = TRY(read_id(r));
    const std::span<const std::uint8_t> bytes = TRY(r.byte_string());
    font.bytes = SharedBytes::copy_of(bytes);
    return PreparedResource(std::move(font));
  }
  PreparedEncodedRaster raster;
  raster.id = TRY(read_id(r));
  raster.width = TRY(r.varint32());
  raster.height = TRY(r.varint32());
  // The view points into the packet bytes, so it is turned into an owned std::string before decode
  // returns.
  const std::string_view media_type = TRY(r.text());
  raster.media_type = std::string(media_type);
  const std::span<const std::uint8_t> bytes = TRY(r.byte_string());
  raster.bytes = SharedBytes::copy_of(bytes);
  return PreparedResource(std::move(raster));
}

// A packet as it came off the wire, before its magic and version are judged.
template <class Record>
struct RawPacket {
  std::array<std::uint8_t, 8> magic;
  std::uint16_t version;
  Record record;
};

// Reads magic, version and record, then calls r.finish(). Any failure inside the lambda, at any
// step, becomes Error::decode, and the caller compares magic and version only once the whole read
// has succeeded.
template <class Record, class ReadRecord>
tl::expected<RawPacket<Record>, Error> read_packet(std::span<const std::uint8_t> bytes,
                                                   ReadRecord read_record) {
  auto read = [&]() -> Decoded<RawPacket<Record>> {
    Reader r(bytes);
    auto magic = TRY(r.fixed<8>());
    // The version is read as a varint, matching write_header.
    std::uint16_t version = TRY(r.varint16());
    Record record = TRY(read_record(r));
    TRY(r.finish());
    return RawPacket<Record>{magic, version, std::move(record)};
  };
  auto packet = read();
  if (!packet) return tl::make_unexpected(Error::decode(std::move(packet).error()));
  return std::move(*packet);
}

void write_header(Writer& w, const std::array<std::uint8_t, 8>& magic, std::uint16_t version) {
  w.fixed(magic);
  w.varint(version);
}

}  // namespace

// Validating before writing keeps encode from producing a manifest that decode, which validates
// too, would refuse.
tl::expected<std::vector<std::uint8_t>, Error> PreparedFrameManifest::encode() const {
  TRY(validate());
  Writer w;
  write_header(w, kManifestMagic, kManifestVersion);
  write_manifest(w, *this);
  return w.take();
}

tl::expected<PreparedFrameManifest, Error> PreparedFrameManifest::decode(
    std::span<const std::uint8_t> bytes) {
  auto packet = TRY(read_packet<PreparedFrameManifest>(bytes, read_manifest));
  // This is reached only when the bytes already parsed fully as a manifest record.
  if (packet.magic != kManifestMagic) {
    return tl::make_unexpected(Error::invalid("prepared frame manifest magic does not match"));
  }
  if (packet.version != kManifestVersion) {
    return tl::make_unexpected(Error::unsupported_manifest_version(packet.version));
  }
  // The semantic rules are checked only after the byte layout has been accepted.
  TRY(packet.record.validate());
  return std::move(packet.record);
}

tl::expected<std::vector<std::uint8_t>, Error> PreparedResourcePacket::encode() const {
  Writer w;
  w.reserve(8 + 1 + 1 + 32 + 20 + 255 + resource_.bytes().size());
  write_header(w, kResourceMagic, kResourceVersion);
  // write_manifest cannot fail, but write_resource can through the media-type text, so only
  // resource encoding has this error path.
  if (auto written = write_resource(w, resource_); !written) {
    return tl::make_unexpected(Error::encode(std::move(written).error()));
  }
  return w.take();
}

tl::expected<PreparedResourcePacket, Error> PreparedResourcePacket::decode(
    std::span<const std::uint8_t> bytes) {
  // As for manifests, a parse failure is reported ahead of any wrong magic or version.
  auto packet = TRY(read_packet<PreparedResource>(bytes, read_resource));
  if (packet.magic != kResourceMagic) {
    return tl::make_unexpected(Error::invalid("prepared resource magic does not match"));
  }
  if (packet.version != kResourceVersion) {
    return tl::make_unexpected(Error::unsupported_resource_version(packet.version));
  }
  TRY(packet.record.validate());
  // The resource is validated before it is wrapped, so a decoded packet has passed the same checks
  // as its record.
  return PreparedResourcePacket(std::move(packet.record));
}

}  // namespace tovana::rasterizer
