#pragma once
// Vector scenes: what the vector renderer draws. A scene is an ordered list of fills, glyph runs
// and clipped groups with an opacity, each under its own affine, in the pixels of the surface it
// is rendered to. Scenes are built once and then appended into one another under a transform,
// which shares their paths and glyph runs rather than copying them.

#include "rasterizer/prepared.hpp"
#include "rasterizer/shared_bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tovana::rasterizer::vector {

enum class FillRule : std::uint8_t { NonZero, EvenOdd };

// Colour with straight (not premultiplied) alpha, each channel 0 through 1.
struct Color {
  float r = 0, g = 0, b = 0, a = 0;
  static Color from_bytes(const Rgba& c) {
    constexpr float k = 1.0f / 255.0f;
    return {c.r * k, c.g * k, c.b * k, c.a * k};
  }
  friend bool operator==(const Color&, const Color&) = default;
};

// An outline of subpaths. Every subpath is closed for filling.
class Path {
 public:
  void move_to(double x, double y) { elements_.emplace_back(MoveTo{x, y}); }
  void line_to(double x, double y) { elements_.emplace_back(LineTo{x, y}); }
  void quad_to(double x1, double y1, double x, double y) {
    elements_.emplace_back(QuadTo{x1, y1, x, y});
  }
  void cubic_to(double x1, double y1, double x2, double y2, double x, double y) {
    elements_.emplace_back(CurveTo{x1, y1, x2, y2, x, y});
  }
  void close() { elements_.emplace_back(ClosePath{}); }
  void push(const PathElement& element) { elements_.push_back(element); }

  static Path rect(double x, double y, double width, double height);

  const std::vector<PathElement>& elements() const { return elements_; }
  // True when some element draws a segment (a line or curve after a start point).
  bool has_segments() const;

 private:
  std::vector<PathElement> elements_;
};

// A font face handed to the renderer. The id is unique in the process (see next_id), so the
// renderer may cache glyph outlines by it.
struct FontHandle {
  SharedBytes bytes;
  std::uint32_t index = 0;
  std::uint64_t id = 0;
  // A new id from the process-wide counter.
  static std::uint64_t next_id();
};

struct Glyph {
  std::uint32_t id = 0;
  float x = 0;  // the glyph's origin in run coordinates, y down
  float y = 0;
};

// Synthetic emboldening: the outline is widened by a stroke of x and y on each side (in pixels of
// the run at its font size), with miter joins up to miter_limit, flattened at tolerance.
struct Embolden {
  double x = 0;
  double y = 0;
  double miter_limit = 4.0;
  double tolerance = 0.1;
};

// Glyphs of one font, size and colour. A glyph's outline is scaled to font_size pixels per em,
// flipped to y down, then mapped by glyph_transform (about the glyph's origin), placed at the
// glyph's position and mapped by transform. Hinting is not applied (outlines are drawn as they
// are at every size). Glyphs the font lacks, and fonts that do not parse, draw nothing.
struct GlyphRun {
  FontHandle font;
  float font_size = 0;
  Affine transform = kIdentity;
  std::optional<Affine> glyph_transform;
  bool hint = false;
  std::vector<std::int16_t> normalized_coords;  // variation coordinates, 2.14 fixed point
  std::optional<Embolden> embolden;
  Color color;
  std::vector<Glyph> glyphs;
};

class Scene {
 public:
  enum class Kind : std::uint8_t { Fill, PushLayer, PopLayer, Glyphs };
  struct Item {
    Kind kind = Kind::Fill;
    FillRule rule = FillRule::NonZero;  // of a fill; a layer's clip is always non-zero
    Affine transform = kIdentity;       // of the path, or applied after a glyph run's own
    Color color;                        // of a fill
    float alpha = 1;                    // of a layer
    std::shared_ptr<const Path> path;   // a fill's outline or a layer's clip
    std::shared_ptr<const GlyphRun> glyphs;
  };

  void fill(FillRule rule, const Affine& transform, Color color, const Path& path);
  // Opens a group drawn, when closed, over what lies beneath (source over) with the opacity
  // alpha, clipped to clip (non-zero) under transform. Groups nest; a group left open closes at
  // the end of the scene, and a close without a group is ignored.
  void push_layer(const Affine& transform, const Path& clip, float alpha);
  void pop_layer();
  void draw_glyphs(GlyphRun run);
  // Appends the other scene's items, each under transform (after its own) when one is given.
  void append(const Scene& other, const std::optional<Affine>& transform);

  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  void reset() { items_.clear(); }

 private:
  std::vector<Item> items_;
};

}  // namespace tovana::rasterizer::vector
