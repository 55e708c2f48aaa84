#pragma once
// The prepared frame: the hand-over form of one rendered page, shared by the native side and the
// web canvas module.
//
// A frame is split in two. Font files and encoded page images are resources, each named by a
// ResourceId computed from its content, so that a resource the canvas already holds is never sent
// again. Everything else (page geometry, the ordered layers, vector drawing commands, raster
// tilings, placements, element frames) is the small manifest, which refers to resources by id.
//
// Every record is validated before it leaves the producer: a manifest before it is built or
// encoded, a resource before it is packed. Validation stops at the first broken rule and reports
// it as Error::invalid with the rule's message. The manifest's check also makes the resources it
// lists exactly the resources its layers use.
//
// All records are plain values; resource bytes are shared, never copied, when bundles, manifests
// and packets are made.

#include "rasterizer/error.hpp"
#include "rasterizer/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::rasterizer {

// [a, b, c, d, e, f] maps (x, y) to (a·x + c·y + e, b·x + d·y + f).
using Affine = std::array<double, 6>;
inline constexpr Affine kIdentity = {1, 0, 0, 1, 0, 0};

// The 16 raw bytes of a scene entity id (a page or a layer).
using EntityBytes = std::array<std::uint8_t, 16>;

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// x and y finite; width and height finite and not negative.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Four unsigned bytes, not premultiplied.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A surface (page, frame, image) is valid when each side lies in 1 through 32768 pixels and the
// area is at most 2^28 pixels.
inline constexpr std::uint32_t kMaxSurfaceSide = 32768;
inline constexpr std::uint64_t kMaxSurfaceArea = std::uint64_t{1} << 28;
bool is_valid_surface(std::uint32_t width, std::uint32_t height);

// Raster layers are cut into tiles of this size, row by row from the top.
inline constexpr std::uint32_t kTileSize = 1024;

struct PreparedRasterTile {
  // The tile's rectangle within the image, in pixels.
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 1 where another tile adjoins that side, 0 on the image's edge: the tile's texture carries that
  // many pixels of its neighbour so that filtering across the seam matches.
  std::uint32_t pad_left = 0;
  std::uint32_t pad_top = 0;
  std::uint32_t pad_right = 0;
  std::uint32_t pad_bottom = 0;
  friend bool operator==(const PreparedRasterTile&, const PreparedRasterTile&) = default;
};

// The one tiling a raster of this size may have. Producers make exactly this, and validation
// refuses any other, so consumers may rely on it.
std::vector<PreparedRasterTile> canonical_tiles(std::uint32_t width, std::uint32_t height);

// ---- Content ids ----

// The BLAKE3 hash of a domain string (followed by a zero byte), a small header and the content.
// Equal content gives equal ids in every frame and on every page.
class ResourceId {
 public:
  ResourceId() = default;
  explicit ResourceId(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  // "tovana-prepared-font-v1", the font bytes.
  static ResourceId for_font(std::span<const std::uint8_t> font);
  // "tovana-prepared-encoded-raster-v1", width and height as 4 bytes little-endian each, the
  // media type, a zero byte, the encoded bytes.
  static ResourceId for_encoded_raster(std::uint32_t width, std::uint32_t height,
                                       std::string_view media_type,
                                       std::span<const std::uint8_t> encoded);
  // "tovana-prepared-raster-tile-v1", the source id, the tile's x, y, width and height as 4 bytes
  // little-endian each, its four pads as 2 bytes each. Tile ids are never stored; they key cached
  // tile textures.
  static ResourceId for_raster_tile(const ResourceId& source, const PreparedRasterTile& tile);

  // 64 hexadecimal digits in either case.
  static tl::expected<ResourceId, Error> from_str(std::string_view text);
  // 64 lower-case hexadecimal digits.
  std::string to_string() const;

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  friend bool operator==(const ResourceId&, const ResourceId&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// ---- Resources ----

struct PreparedFont {
  ResourceId id;
  SharedBytes bytes;  // the font file
  friend bool operator==(const PreparedFont&, const PreparedFont&) = default;
};

struct PreparedEncodedRaster {
  ResourceId id;
  std::uint32_t width = 0;  // the decoded size: a valid surface
  std::uint32_t height = 0;
  std::string media_type;  // 1 to 255 bytes, holding "/" and no zero byte
  SharedBytes bytes;       // the encoded image, not empty
  friend bool operator==(const PreparedEncodedRaster&, const PreparedEncodedRaster&) = default;
};

// A font file or an encoded image, under its content id. Variant indexes: Font 0,
// EncodedRaster 1.
class PreparedResource {
 public:
  using Value = std::variant<PreparedFont, PreparedEncodedRaster>;

  // Records as they are, unchecked (a decoder's result, or a test's).
  PreparedResource(PreparedFont font) : value_(std::move(font)) {}
  PreparedResource(PreparedEncodedRaster raster) : value_(std::move(raster)) {}

  // Copies the bytes into a new shared buffer and computes the id; no validation.
  static PreparedResource font(std::span<const std::uint8_t> bytes);
  // The same, sharing a buffer the caller already holds.
  static PreparedResource font_shared(SharedBytes bytes);
  // Computes the id and validates the resource.
  static tl::expected<PreparedResource, Error> encoded_raster(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::string media_type,
                                                              SharedBytes bytes);

  // Font: "font resource is empty", "font resource content id does not match".
  // EncodedRaster: "invalid prepared surface {}x{}", "encoded raster resource is empty",
  // "encoded raster media type is invalid", "encoded raster resource content id does not match".
  tl::expected<void, Error> validate() const;

  const ResourceId& id() const;
  const SharedBytes& bytes() const;
  const Value& value() const { return value_; }
  bool is_font() const { return value_.index() == 0; }

  friend bool operator==(const PreparedResource&, const PreparedResource&) = default;

 private:
  Value value_;
};

struct RasterSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RasterSize&, const RasterSize&) = default;
};

// What a manifest says about one resource, without its bytes.
struct PreparedResourceRef {
  ResourceId id;
  std::optional<RasterSize> raster_size;  // present exactly for an encoded raster
  std::uint64_t byte_length = 0;          // greater than 0
  friend bool operator==(const PreparedResourceRef&, const PreparedResourceRef&) = default;
};

// ---- Layer contents ----

// The whole image is the EncodedRaster resource `source`; the tiles say how it is cut.
struct PreparedRaster {
  ResourceId source;
  std::uint32_t width = 0;  // equal to the source's decoded size
  std::uint32_t height = 0;
  std::vector<PreparedRasterTile> tiles;  // canonical_tiles(width, height)
  friend bool operator==(const PreparedRaster&, const PreparedRaster&) = default;
};

struct PreparedGlyph {
  std::uint32_t id = 0;
  float x = 0;  // in run coordinates
  float y = 0;
  friend bool operator==(const PreparedGlyph&, const PreparedGlyph&) = default;
};

struct PreparedGlyphRun {
  ResourceId font;                              // a Font resource
  std::uint32_t font_index = 0;                 // the face within the font file
  float font_size = 0;                          // finite, greater than 0
  std::vector<std::int16_t> normalized_coords;  // variation coordinates, 2.14 fixed point
  Affine transform = kIdentity;
  std::optional<Affine> glyph_transform;  // applied to each glyph
  bool hint = false;
  std::array<float, 2> embolden{};  // finite, not negative; both 0 means none
  Rgba color;
  std::vector<PreparedGlyph> glyphs;
  friend bool operator==(const PreparedGlyphRun&, const PreparedGlyphRun&) = default;
};

// Path elements; variant indexes in declaration order, MoveTo 0 through ClosePath 4.
struct MoveTo {
  double x = 0, y = 0;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct LineTo {
  double x = 0, y = 0;
  friend bool operator==(const LineTo&, const LineTo&) = default;
};
struct QuadTo {
  double x1 = 0, y1 = 0, x = 0, y = 0;
  friend bool operator==(const QuadTo&, const QuadTo&) = default;
};
struct CurveTo {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
  friend bool operator==(const CurveTo&, const CurveTo&) = default;
};
struct ClosePath {
  friend bool operator==(const ClosePath&, const ClosePath&) = default;
};
using PathElement = std::variant<MoveTo, LineTo, QuadTo, CurveTo, ClosePath>;

inline constexpr std::uint8_t kFillNonZero = 0;
inline constexpr std::uint8_t kFillEvenOdd = 1;

struct PreparedPath {
  std::uint8_t fill_rule = kFillNonZero;
  Affine transform = kIdentity;
  Rgba color;
  std::vector<PathElement> elements;  // at least one, every coordinate finite
  friend bool operator==(const PreparedPath&, const PreparedPath&) = default;
};

// Variant indexes: GlyphRun 0, Path 1.
using PreparedSceneCommand = std::variant<PreparedGlyphRun, PreparedPath>;

struct PreparedScene {
  std::vector<PreparedSceneCommand> commands;  // drawn in order
  friend bool operator==(const PreparedScene&, const PreparedScene&) = default;
};

// ---- Layers and frames ----

enum class PreparedLayerKind : std::uint8_t { Raster = 0, Vector = 1 };

// Variant indexes follow PreparedLayerKind; the variant must equal the layer's kind.
using PreparedContent = std::variant<PreparedRaster, PreparedScene>;

// The frame the canvas shows for selecting and transforming a layer.
struct PreparedElementFrame {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float angle_degrees = 0;

  // All five finite, width and height greater than 0.
  bool is_valid() const;
  friend bool operator==(const PreparedElementFrame&, const PreparedElementFrame&) = default;
};

struct PreparedLayer {
  EntityBytes id{};             // unique within a frame
  std::vector<Point> geometry;  // outline in page coordinates: at least 3 points, all finite
  Rect bounds;                  // visual bounds in page pixels
  Rect local_bounds;            // bounds of the content before placement
  bool visible = true;
  float opacity = 1;  // 0 through 1
  PreparedLayerKind kind = PreparedLayerKind::Raster;
  Affine placement = kIdentity;  // layer coordinates to page coordinates
  PreparedContent content;
  std::optional<PreparedElementFrame> element_frame;
  friend bool operator==(const PreparedLayer&, const PreparedLayer&) = default;
};

struct PreparedFrame {
  std::uint64_t revision = 0;  // the scene revision shown
  EntityBytes page{};
  std::uint32_t width = 0;  // the frame surface: a valid surface
  std::uint32_t height = 0;
  // The frame's origin in page pixels: 0, 0 for a whole page, the crop's corner otherwise.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Page coordinates to frame-surface coordinates; all finite.
  Affine normalization = kIdentity;
  std::vector<PreparedLayer> layers;  // bottom-most first
  friend bool operator==(const PreparedFrame&, const PreparedFrame&) = default;
};

// A frame and references to the resources its layers use, one per resource in the bundle's order.
struct PreparedFrameManifest {
  PreparedFrame frame;
  std::vector<PreparedResourceRef> resources;

  // The rules, in this order; the first failure wins:
  //  1. the frame is a valid surface ("invalid prepared surface {}x{}");
  //  2. the normalization is finite ("frame normalization contains a non-finite value");
  //  3. per reference: a raster size is a valid surface; byte_length > 0 ("encoded raster
  //     resource reference is empty" / "font resource reference is empty"); no id twice
  //     ("prepared frame manifest repeats a resource id");
  //  4. per layer: a new id ("prepared frame repeats a layer id"), geometry ("layer geometry is
  //     invalid"), bounds ("layer bounds is invalid", "layer local bounds is invalid"),
  //     placement ("layer placement contains a non-finite value"), opacity ("layer opacity is
  //     outside zero through one"), element frame ("layer element frame is invalid"), kind
  //     ("prepared layer kind and content do not match"), then the content:
  //     - a raster: a valid surface; its source names a reference with a raster size ("raster
  //       references a missing encoded source resource") of the raster's size ("encoded raster
  //       source dimensions do not match the raster"); ceil(w / 1024) * ceil(h / 1024) tiles
  //       ("raster tile count does not cover the image"), each the canonical one ("raster tiles
  //       are not in canonical order");
  //     - per glyph run: its font names a reference without a raster size ("glyph run references
  //       a missing font resource"); then font size ("glyph run font size is invalid"), transform
  //       and glyph transform ("... contains a non-finite value"), embolden ("glyph embolden
  //       strength is invalid"), positions ("glyph run contains a non-finite position");
  //     - per path: transform ("path transform contains a non-finite value"), at least one
  //       element ("prepared path is empty"), finite points ("prepared path contains a
  //       non-finite point");
  //  5. every reference is used ("prepared frame manifest contains unreferenced resources").
  tl::expected<void, Error> validate() const;

  // A manifest packet: "LMKMANF\0", version 4, the record. Validates first and returns its error
  // unchanged, writing nothing.
  tl::expected<std::vector<std::uint8_t>, Error> encode() const;
  // Reads a manifest packet: decodes it (Decode, trailing bytes included), then checks the magic
  // (Invalid), the version (UnsupportedManifestVersion) and the rules above, in that order.
  static tl::expected<PreparedFrameManifest, Error> decode(std::span<const std::uint8_t> packet);

  friend bool operator==(const PreparedFrameManifest&, const PreparedFrameManifest&) = default;
};

// One validated resource, ready to be sent.
class PreparedResourcePacket {
 public:
  const PreparedResource& resource() const { return resource_; }

  // A resource packet: "LMKRSRC\0", version 3, the record. The resource was validated when the
  // packet was made.
  tl::expected<std::vector<std::uint8_t>, Error> encode() const;
  // Reads a resource packet: decode, magic, version (UnsupportedResourceVersion), validation.
  static tl::expected<PreparedResourcePacket, Error> decode(std::span<const std::uint8_t> packet);

 private:
  friend struct PreparedFrameBundle;
  explicit PreparedResourcePacket(PreparedResource resource) : resource_(std::move(resource)) {}

  PreparedResource resource_;
};

// A frame with the resources its layers use, each once, in order of first use. Built once by the
// renderer, then only read, copied or compiled.
struct PreparedFrameBundle {
  PreparedFrame frame;
  std::vector<PreparedResource> resources;

  // The frame and one reference per resource, validated.
  tl::expected<PreparedFrameManifest, Error> manifest() const;
  // The resource with this id, validated; "prepared frame has no resource {}" when there is none.
  tl::expected<PreparedResourcePacket, Error> resource_packet(const ResourceId& id) const;
};

}  // namespace tovana::rasterizer

template <>
struct std::hash<tovana::rasterizer::ResourceId> {
  std::size_t operator()(const tovana::rasterizer::ResourceId& id) const noexcept {
    // Over all 32 bytes, like equality: ids read from a packet need not be real content hashes.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : id.bytes())
      h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
