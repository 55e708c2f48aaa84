#pragma once
// The components that make an entity a layer the renderer draws, and the lettering style of a
// text layer.
//
// A raster layer's pixels are not in its component: they are the "source" asset of the same
// entity. An entity is a text layer exactly when it carries TextLayout; its style is the separate
// Typography component. The kind enumerations and the three typography enumerations also travel
// as JSON to the web interface, with the spellings given below.

#include "scene/component.hpp"
#include "scene/components/json_spelling.hpp"
#include "scene/components/provenance.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovana::scene {

// Stored as revision 1 and the variant index. JSON: "cleanup", "paint".
enum class RasterLayerKind : std::uint32_t {
  Cleanup = 0,  // covers the lettering printed on the page (the cleaning stage)
  Paint = 1,    // painted by the user's brush
};

// Stored as revision 1 and the variant index. JSON: "point", "paragraph".
enum class TextLayoutKind : std::uint32_t {
  Point = 0,
  Paragraph = 1,  // text boxes drawn on the canvas
};

// Stored as revision 1 and the variant index. JSON in lower case: "normal", "italic", "oblique".
enum class FontStyle : std::uint32_t { Normal = 0, Italic = 1, Oblique = 2 };

// JSON keeps the capitalised names: "Horizontal", "Vertical".
enum class WritingMode : std::uint32_t { Horizontal = 0, Vertical = 1 };

// JSON keeps the capitalised names: "Start", "Center", "End", "Justify".
enum class TextAlignment : std::uint32_t { Start = 0, Center = 1, End = 2, Justify = 3 };

template <>
struct JsonSpellings<RasterLayerKind> {
  static constexpr std::array<std::string_view, 2> kNames{"cleanup", "paint"};
};
template <>
struct JsonSpellings<TextLayoutKind> {
  static constexpr std::array<std::string_view, 2> kNames{"point", "paragraph"};
};
template <>
struct JsonSpellings<FontStyle> {
  static constexpr std::array<std::string_view, 3> kNames{"normal", "italic", "oblique"};
};
template <>
struct JsonSpellings<WritingMode> {
  static constexpr std::array<std::string_view, 2> kNames{"Horizontal", "Vertical"};
};
template <>
struct JsonSpellings<TextAlignment> {
  static constexpr std::array<std::string_view, 4> kNames{"Start", "Center", "End", "Justify"};
};

TOVANA_SCENE_JSON_SPELLED(RasterLayerKind)
TOVANA_SCENE_JSON_SPELLED(TextLayoutKind)
TOVANA_SCENE_JSON_SPELLED(FontStyle)
TOVANA_SCENE_JSON_SPELLED(WritingMode)
TOVANA_SCENE_JSON_SPELLED(TextAlignment)

// A pixel layer of a page.
struct RasterLayer {
  static constexpr std::string_view kKey = "dev.tovana.layer.raster";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  // 1 to 4096 bytes without NUL.
  std::string name;
  RasterLayerKind kind = RasterLayerKind::Paint;

  // The origin, then "raster layer name is invalid".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<RasterLayer> read(base::Reader& r);

  friend bool operator==(const RasterLayer&, const RasterLayer&) = default;
};

// Marks a text layer: the kind of its text block and its rotation. Written at revision 2; a
// revision 1 record (no angle) is still read, and written back at revision 2.
struct TextLayout {
  static constexpr std::string_view kKey = "dev.tovana.layer.text";
  static constexpr std::uint32_t kSchema = 2;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  TextLayoutKind kind = TextLayoutKind::Point;
  // Degrees; any finite value, kept as given.
  std::optional<float> angle;

  // "text layout angle must be finite" comes before the origin's own check.
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<TextLayout> read(base::Reader& r);

  friend bool operator==(const TextLayout&, const TextLayout&) = default;
};

// Red, green, blue, alpha; alpha 255 is opaque. Stored as the 4 raw bytes.
using Rgba = std::array<std::uint8_t, 4>;

// The lettering style of one text layer: what was asked for. Every absent choice is the
// renderer's to make. Written at revision 2; revision 1 (without line height and letter spacing)
// is still read.
struct Typography {
  static constexpr std::string_view kKey = "dev.tovana.text.typography";
  static constexpr std::uint32_t kSchema = 2;
  static constexpr bool kCarriesOrigin = true;

  Origin origin{};
  // A font family name, at most 4096 bytes.
  std::optional<std::string> preferred_font{};
  // 1 to 1000 (400 regular, 700 bold).
  std::optional<std::uint16_t> font_weight{};
  std::optional<FontStyle> font_style{};
  // Page pixels, finite and above 0; when absent, auto_fit must be set.
  std::optional<float> size{};
  // The renderer may shrink the text until it fits its area.
  bool auto_fit = false;
  // Opaque black when absent.
  std::optional<Rgba> color{};
  std::optional<Rgba> stroke_color{};
  // Page pixels, finite and not negative; 0 is no outline.
  std::optional<float> stroke_width{};
  std::optional<TextAlignment> alignment{};
  std::optional<WritingMode> writing_mode{};
  // Further settings under namespaced keys: at most 1024, each value at most 65536 bytes without
  // NUL.
  std::map<std::string, std::string> extensions{};
  // A multiple of the font size, in (0, 20]; the renderer uses 1.2 when absent.
  std::optional<float> line_height{};
  // A multiple of the font size, in [-1, 10]; the renderer uses 0 when absent.
  std::optional<float> letter_spacing{};

  // "typography intent is invalid" first, then the origin, then "typography extensions are
  // invalid".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Typography> read(base::Reader& r);

  friend bool operator==(const Typography&, const Typography&) = default;
};

}  // namespace tovana::scene
