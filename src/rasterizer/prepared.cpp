/*
 * Checks and identifies the prepared-frame records. Content ids are BLAKE3 hashes over a domain
 * string with its zero byte, a fixed little-endian header and the content, so validators can
 * recompute an id and compare it with the stored one. Manifest validation first indexes the
 * resource references by id, then walks each layer into its raster or scene content. Each content
 * check looks its resource up in that index and records the id it used, and a final count compares
 * the used ids with the references. A bundle builds its manifest from its resources and validates
 * it, and packs a single resource only after validating it.
 */
#include "rasterizer/prepared.hpp"

#include "base/blake3.hpp"
#include "base/hex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tovana::rasterizer {
namespace {

// Each explicit length counts the trailing zero byte, so the hashed domain ends in that byte; a
// view built from the literal alone would stop before it.
constexpr std::string_view kFontDomain{"tovana-prepared-font-v1\0", 24};
constexpr std::string_view kEncodedRasterDomain{"tovana-prepared-encoded-raster-v1\0", 34};
constexpr std::string_view kRasterTileDomain{"tovana-prepared-raster-tile-v1\0", 31};

// Writes the least significant byte first on any host, so 0x01020304 becomes 04 03 02 01.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

tl::unexpected<Error> invalid(std::string message) {
  return tl::make_unexpected(Error::invalid(std::move(message)));
}

tl::unexpected<Error> invalid_surface(std::uint32_t width, std::uint32_t height) {
  return invalid(fmt::format("invalid prepared surface {}x{}", width, height));
}

tl::unexpected<Error> non_finite(std::string_view label) {
  return invalid(fmt::format("{} contains a non-finite value", label));
}

// NaN or an infinity in any of the six coefficients rejects the whole transform.
bool all_finite(const Affine& affine) {
  return std::all_of(affine.begin(), affine.end(), [](double v) { return std::isfinite(v); });
}

// Negative zero counts as not negative.
bool is_valid_rect(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && r.width >= 0 && r.height >= 0;
}

// Checks only the coordinates each element kind carries; ClosePath has none and always passes.
bool all_finite(const PathElement& element) {
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MoveTo> || std::is_same_v<E, LineTo>) {
          return std::isfinite(e.x) && std::isfinite(e.y);
        } else if constexpr (std::is_same_v<E, QuadTo>) {
          return std::isfinite(e.x1) && std::isfinite(e.y1) && std::isfinite(e.x) &&
                 std::isfinite(e.y);
        } else if constexpr (std::is_same_v<E, CurveTo>) {
          return std::isfinite(e.x1) && std::isfinite(e.y1) && std::isfinite(e.x2) &&
                 std::isfinite(e.y2) && std::isfinite(e.x) && std::isfinite(e.y);
        } else {
          return true;
        }
      },
      element);
}

// Finds the tile at a row-major index without building the whole tiling. For a 2500 x 1500 image
// (3 columns), index 4 is column 1, row 1: x = y = 1024, width = min(1024, 1476) = 1024, height =
// min(1024, 476) = 476, pads left, top and right 1, bottom 0 because 1024 + 476 reaches the
// height. Callers pass at least one column and an index inside the tiling, so t.x and t.y stay
// below the image size.
PreparedRasterTile canonical_tile(std::uint32_t width, std::uint32_t height, std::uint32_t columns,
                                  std::uint64_t index) {
  const auto column = static_cast<std::uint32_t>(index % columns);
  const auto row = static_cast<std::uint32_t>(index / columns);
  PreparedRasterTile t;
  t.x = kTileSize * column;
  t.y = kTileSize * row;
  t.width = std::min(kTileSize, width - t.x);
  t.height = std::min(kTileSize, height - t.y);
  t.pad_left = column > 0 ? 1 : 0;
  t.pad_top = row > 0 ? 1 : 0;
  t.pad_right = t.x + t.width < width ? 1 : 0;
  t.pad_bottom = t.y + t.height < height ? 1 : 0;
  return t;
}

// Lets layer ids, raw 16-byte arrays with no std::hash, key the duplicate-layer check.
struct EntityHash {
  std::size_t operator()(const EntityBytes& id) const noexcept {
    // Entity ids start with a timestamp; mix all of them rather than trusting the first bytes.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : id)
      h = (h ^ b) * 1099511628211ull;
    // Folding the high half into the low half keeps the upper bits' influence where size_t is 32
    // bits wide.
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

using ReferenceMap = std::unordered_map<ResourceId, const PreparedResourceRef*>;
using IdSet = std::unordered_set<ResourceId>;

// The source must be a reference carrying a raster size, which marks an encoded raster, and that
// size must equal the raster's own.
tl::expected<void, Error> validate_raster(const PreparedRaster& raster, const ReferenceMap& refs,
                                          IdSet& referenced) {
  if (!is_valid_surface(raster.width, raster.height)) {
    return invalid_surface(raster.width, raster.height);
  }
  auto source = refs.find(raster.source);
  if (source == refs.end() || !source->second->raster_size) {
    return invalid("raster references a missing encoded source resource");
  }
  if (*source->second->raster_size != RasterSize{raster.width, raster.height}) {
    return invalid("encoded raster source dimensions do not match the raster");
  }
  referenced.insert(raster.source);

  // Ceiling division: a width of 2500 gives (2500 + 1023) / 1024 = 3 columns. The surface check
  // above bounds each side by 32768, so the sum cannot wrap.
  const std::uint32_t columns = (raster.width + kTileSize - 1) / kTileSize;
  const std::uint32_t rows = (raster.height + kTileSize - 1) / kTileSize;
  // Checking the count first leaves the loop below only order and shape to confirm; the product is
  // taken in 64 bits.
  if (raster.tiles.size() != std::uint64_t{columns} * rows) {
    return invalid("raster tile count does not cover the image");
  }
  for (std::size_t i = 0; i < raster.tiles.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("raster tile index exceeds u32");
    }
    // Each tile must equal, field by field including pads, the tile canonical_tile derives for its
    // index, so any other order or padding is refused.
    if (raster.tiles[i] != canonical_tile(raster.width, raster.height, columns, i)) {
      return invalid("raster tiles are not in canonical order");
    }
  }
  return {};
}

tl::expected<void, Error> validate_glyph_run(const PreparedGlyphRun& run, const ReferenceMap& refs,
                                             IdSet& referenced) {
  // A font is a reference without a raster size; an id naming an encoded raster is reported the
  // same as a missing one.
  auto font = refs.find(run.font);
  if (font == refs.end() || font->second->raster_size) {
    return invalid("glyph run references a missing font resource");
  }
  referenced.insert(run.font);
  // The negated comparison also rejects NaN; zero and negative sizes fail too.
  if (!std::isfinite(run.font_size) || !(run.font_size > 0)) {
    return invalid("glyph run font size is invalid");
  }
  if (!all_finite(run.transform)) return non_finite("glyph run transform");
  if (run.glyph_transform && !all_finite(*run.glyph_transform)) {
    return non_finite("glyph transform");
  }
  // Both components are checked; zero passes.
  for (float strength : run.embolden) {
    if (!std::isfinite(strength) || strength < 0) {
      return invalid("glyph embolden strength is invalid");
    }
  }
  for (const PreparedGlyph& glyph : run.glyphs) {
    if (!std::isfinite(glyph.x) || !std::isfinite(glyph.y)) {
      return invalid("glyph run contains a non-finite position");
    }
  }
  return {};
}

tl::expected<void, Error> validate_path(const PreparedPath& path) {
  if (!all_finite(path.transform)) return non_finite("path transform");
  if (path.elements.empty()) return invalid("prepared path is empty");
  for (const PathElement& element : path.elements) {
    if (!all_finite(element)) return invalid("prepared path contains a non-finite point");
  }
  return {};
}

tl::expected<void, Error> validate_scene(const PreparedScene& scene, const ReferenceMap& refs,
                                         IdSet& referenced) {
  // Commands are checked in drawing order and the first failure ends the scan.
  for (const PreparedSceneCommand& command : scene.commands) {
    if (const auto* run = std::get_if<PreparedGlyphRun>(&command)) {
      TRY(validate_glyph_run(*run, refs, referenced));
    } else {
      // The variant has two alternatives, so anything not a glyph run is a path.
      TRY(validate_path(std::get<PreparedPath>(command)));
    }
  }
  return {};
}

tl::expected<void, Error> validate_layer(const PreparedLayer& layer, const ReferenceMap& refs,
                                         IdSet& referenced) {
  // An outline needs at least three points; two points or any NaN coordinate fail.
  const bool geometry_ok =
      layer.geometry.size() >= 3 &&
      std::all_of(layer.geometry.begin(), layer.geometry.end(),
                  [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
  if (!geometry_ok) return invalid("layer geometry is invalid");
  if (!is_valid_rect(layer.bounds)) return invalid("layer bounds is invalid");
  if (!is_valid_rect(layer.local_bounds)) return invalid("layer local bounds is invalid");
  if (!all_finite(layer.placement)) return non_finite("layer placement");
  // Both ends are allowed: opacity 0 and 1 pass, NaN does not.
  if (!std::isfinite(layer.opacity) || layer.opacity < 0 || layer.opacity > 1) {
    return invalid("layer opacity is outside zero through one");
  }
  if (layer.element_frame && !layer.element_frame->is_valid()) {
    return invalid("layer element frame is invalid");
  }
  // Relies on PreparedLayerKind's values matching the variant's order: Raster 0 is PreparedRaster,
  // Vector 1 is PreparedScene.
  if (static_cast<std::size_t>(layer.kind) != layer.content.index()) {
    return invalid("prepared layer kind and content do not match");
  }
  if (const auto* raster = std::get_if<PreparedRaster>(&layer.content)) {
    return validate_raster(*raster, refs, referenced);
  }
  return validate_scene(std::get<PreparedScene>(layer.content), refs, referenced);
}

}  // namespace

// The area is multiplied in 64 bits. Two 32768-pixel sides give 2^30, above the 2^28 cap, so that
// surface is refused, while 16384 x 16384, exactly 2^28, passes.
bool is_valid_surface(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxSurfaceSide && height >= 1 && height <= kMaxSurfaceSide &&
         std::uint64_t{width} * height <= kMaxSurfaceArea;
}

// Builds the tiling validate_raster demands. A zero side yields no tiles; otherwise there are
// columns × rows tiles, e.g. 2500 x 1500 gives 3 × 2 = 6.
std::vector<PreparedRasterTile> canonical_tiles(std::uint32_t width, std::uint32_t height) {
  std::vector<PreparedRasterTile> tiles;
  if (width == 0 || height == 0) return tiles;
  const std::uint64_t columns = (std::uint64_t{width} + kTileSize - 1) / kTileSize;
  const std::uint64_t rows = (std::uint64_t{height} + kTileSize - 1) / kTileSize;
  tiles.reserve(columns * rows);
  for (std::uint64_t i = 0; i < columns * rows; ++i) {
    tiles.push_back(canonical_tile(width, height, static_cast<std::uint32_t>(columns), i));
  }
  return tiles;
}

// ---- ResourceId ----

ResourceId ResourceId::for_font(std::span<const std::uint8_t> font) {
  base::Blake3 hasher;
  hasher.update(kFontDomain).update(font);
  return ResourceId(hasher.finalize());
}

ResourceId ResourceId::for_encoded_raster(std::uint32_t width, std::uint32_t height,
                                          std::string_view media_type,
                                          std::span<const std::uint8_t> encoded) {
  std::vector<std::uint8_t> header;
  // Nine bytes cover width, height and the terminating zero; the media type adds its own length.
  header.reserve(9 + media_type.size());
  put_u32_le(header, width);
  put_u32_le(header, height);
  header.insert(header.end(), media_type.begin(), media_type.end());
  // The zero byte ends the media type. validate refuses media types containing a zero byte, so the
  // boundary between media type and encoded bytes cannot shift without changing the hash.
  header.push_back(0);
  base::Blake3 hasher;
  hasher.update(kEncodedRasterDomain).update(header).update(encoded);
  return ResourceId(hasher.finalize());
}

ResourceId ResourceId::for_raster_tile(const ResourceId& source, const PreparedRasterTile& tile) {
  // 56 bytes: the 32-byte source id, four 4-byte rectangle fields (16) and four 2-byte pads (8);
  // every slot is written before hashing.
  std::array<std::uint8_t, 56> description;
  std::size_t at = 0;
  for (std::uint8_t b : source.bytes_)
    description[at++] = b;
  for (std::uint32_t v : {tile.x, tile.y, tile.width, tile.height}) {
    for (int i = 0; i < 4; ++i)
      description[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Only the low 16 bits of each pad: pads are 0 or 1 in any valid tile.
  for (std::uint32_t pad : {tile.pad_left, tile.pad_top, tile.pad_right, tile.pad_bottom}) {
    description[at++] = static_cast<std::uint8_t>(pad);
    description[at++] = static_cast<std::uint8_t>(pad >> 8);
  }
  base::Blake3 hasher;
  hasher.update(kRasterTileDomain).update(description);
  return ResourceId(hasher.finalize());
}

tl::expected<ResourceId, Error> ResourceId::from_str(std::string_view text) {
  // Length is checked before parsing so a wrong length gets its own message; 64 digits fill the 32
  // bytes exactly.
  if (text.size() != 64) {
    return invalid("resource id must contain exactly 64 hexadecimal characters");
  }
  std::array<std::uint8_t, 32> bytes;
  if (!base::parse_hex_into(text, bytes)) {
    return invalid("resource id contains a non-hexadecimal character");
  }
  return ResourceId(bytes);
}

std::string ResourceId::to_string() const {
  return base::to_hex(bytes_);
}

// ---- PreparedResource ----

PreparedResource PreparedResource::font(std::span<const std::uint8_t> bytes) {
  // An empty span is accepted here and refused only by validate.
  return font_shared(SharedBytes::copy_of(bytes));
}

PreparedResource PreparedResource::font_shared(SharedBytes bytes) {
  ResourceId id = ResourceId::for_font(bytes.span());
  return PreparedFont{id, std::move(bytes)};
}

tl::expected<PreparedResource, Error> PreparedResource::encoded_raster(std::uint32_t width,
                                                                       std::uint32_t height,
                                                                       std::string media_type,
                                                                       SharedBytes bytes) {
  // The id is computed from the same arguments, so validation here can fail only on the surface,
  // empty bytes or the media type.
  ResourceId id = ResourceId::for_encoded_raster(width, height, media_type, bytes.span());
  PreparedResource resource(
      PreparedEncodedRaster{id, width, height, std::move(media_type), std::move(bytes)});
  TRY(resource.validate());
  return resource;
}

tl::expected<void, Error> PreparedResource::validate() const {
  // Recomputing each content id catches records built through the unchecked constructors or
  // decoded from a packet whose id disagrees with their bytes.
  if (const auto* font = std::get_if<PreparedFont>(&value_)) {
    if (font->bytes.empty()) return invalid("font resource is empty");
    if (ResourceId::for_font(font->bytes.span()) != font->id) {
      return invalid("font resource content id does not match");
    }
    return {};
  }
  const auto& raster = std::get<PreparedEncodedRaster>(value_);
  if (!is_valid_surface(raster.width, raster.height)) {
    return invalid_surface(raster.width, raster.height);
  }
  if (raster.bytes.empty()) return invalid("encoded raster resource is empty");
  const std::string& media = raster.media_type;
  // Nonempty, at most 255 bytes, containing a slash and no zero byte; a zero byte would blur the
  // terminator for_encoded_raster writes after the media type.
  if (media.empty() || media.size() > 255 || media.find('/') == std::string::npos ||
      media.find('\0') != std::string::npos) {
    return invalid("encoded raster media type is invalid");
  }
  if (ResourceId::for_encoded_raster(raster.width, raster.height, media, raster.bytes.span()) !=
      raster.id) {
    return invalid("encoded raster resource content id does not match");
  }
  return {};
}

const ResourceId& PreparedResource::id() const {
  return std::visit([](const auto& r) -> const ResourceId& { return r.id; }, value_);
}

const SharedBytes& PreparedResource::bytes() const {
  return std::visit([](const auto& r) -> const SharedBytes& { return r.bytes; }, value_);
}

// ---- PreparedElementFrame ----

bool PreparedElementFrame::is_valid() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
         std::isfinite(angle_degrees) && width > 0 && height > 0;
}

// ---- PreparedFrameManifest ----

tl::expected<void, Error> PreparedFrameManifest::validate() const {
  if (!is_valid_surface(frame.width, frame.height)) {
    return invalid_surface(frame.width, frame.height);
  }
  if (!all_finite(frame.normalization)) return non_finite("frame normalization");

  // The map points into this manifest's resources vector, which outlives the call.
  ReferenceMap refs;
  refs.reserve(resources.size());
  for (const PreparedResourceRef& ref : resources) {
    // A reference with a raster size is an encoded raster and needs a valid surface; both kinds
    // need at least one byte.
    if (ref.raster_size) {
      if (!is_valid_surface(ref.raster_size->width, ref.raster_size->height)) {
        return invalid_surface(ref.raster_size->width, ref.raster_size->height);
      }
      if (ref.byte_length == 0) return invalid("encoded raster resource reference is empty");
    } else if (ref.byte_length == 0) {
      return invalid("font resource reference is empty");
    }
    // emplace keeps the first entry and reports false for a repeated id.
    if (!refs.emplace(ref.id, &ref).second) {
      return invalid("prepared frame manifest repeats a resource id");
    }
  }

  std::unordered_set<EntityBytes, EntityHash> layer_ids;
  layer_ids.reserve(frame.layers.size());
  IdSet referenced;
  // Layers are checked bottom first; a repeated id fails before that layer's content is checked.
  for (const PreparedLayer& layer : frame.layers) {
    if (!layer_ids.insert(layer.id).second) return invalid("prepared frame repeats a layer id");
    TRY(validate_layer(layer, refs, referenced));
  }
  // referenced only holds ids found in refs, whose keys are unique, so equal sizes mean each
  // reference was used by some layer.
  if (referenced.size() != resources.size()) {
    return invalid("prepared frame manifest contains unreferenced resources");
  }
  return {};
}

// ---- PreparedFrameBundle ----

tl::expected<PreparedFrameManifest, Error> PreparedFrameBundle::manifest() const {
  PreparedFrameManifest manifest{frame, {}};
  manifest.resources.reserve(resources.size());
  for (const PreparedResource& resource : resources) {
    // byte_length is the resource bytes' size; raster_size stays empty for fonts, which is how
    // validation tells fonts from rasters.
    PreparedResourceRef ref{resource.id(), std::nullopt, resource.bytes().size()};
    if (const auto* raster = std::get_if<PreparedEncodedRaster>(&resource.value())) {
      ref.raster_size = RasterSize{raster->width, raster->height};
    }
    manifest.resources.push_back(ref);
  }
  // Checks references, not resource bytes; resource_packet checks each resource's content id.
  TRY(manifest.validate());
  return manifest;
}

tl::expected<PreparedResourcePacket, Error> PreparedFrameBundle::resource_packet(
    const ResourceId& id) const {
  // Linear search; the first resource with this id is used.
  auto found = std::find_if(resources.begin(), resources.end(),
                            [&](const PreparedResource& r) { return r.id() == id; });
  if (found == resources.end()) {
    return invalid(fmt::format("prepared frame has no resource {}", id.to_string()));
  }
  // Revalidated on each call, so a resource added through the unchecked constructors is not packed
  // with a mismatched id.
  TRY(found->validate());
  return PreparedResourcePacket(*found);
}

}  // namespace tovana::rasterizer
