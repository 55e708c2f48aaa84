#pragma once
// The text renderer: one text layer's description in, the parts of its node out. It resolves the
// fonts, decides the area the text is set in, lays the text out (TextLayout), places the block in
// its area and draws it as glyph runs: an optional outline pass, made by emboldening a copy of
// the glyphs rather than by stroking paths, then the fill pass. Faces of 1 MiB and more are
// shipped as subsets of the glyphs drawn; smaller ones whole, one resource per font file shared
// by every node.
//
// render_descriptor is a pure function of the descriptor and the shared, read-only fonts, so
// nodes may be built on any number of threads at once.

#include "base/try.hpp"
#include "rasterizer/prepared.hpp"
#include "renderer/fonts/font.hpp"
#include "renderer/fonts/font_subset.hpp"
#include "renderer/fonts/fonts.hpp"
#include "renderer/text/bubble.hpp"
#include "renderer/text/diagnostic.hpp"
#include "renderer/text/error.hpp"
#include "renderer/text/text_layout.hpp"
#include "renderer/text/text_metadata.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/layers.hpp"
#include "scene/id.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::renderer {

struct TextStroke {
  rasterizer::Rgba color;
  float width = 0;
  friend bool operator==(const TextStroke&, const TextStroke&) = default;
};

// One text layer to draw. Nodes are cached by equal descriptors, so every field that changes the
// drawing is here.
struct TextNodeDescriptor {
  explicit TextNodeDescriptor(scene::EntityId entity) : entity(entity) {}

  std::string text;
  std::vector<std::string> fallback_fonts;  // tried after font_family
  std::optional<std::string> language;
  // The balloon's outline in box coordinates (origin at the box's top-left corner).
  std::optional<std::vector<bubble::Point>> outline;
  std::optional<std::string> font_family;
  std::optional<float> size;  // pixels
  scene::EntityId entity;
  // Kept from the box's sides when the text follows an outline.
  float margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;
  std::optional<TextStroke> stroke;
  std::optional<std::uint16_t> weight;
  float box_width = 0, box_height = 0;
  float min_size = 4;
  rasterizer::Rgba color{0, 0, 0, 255};
  float line_height = 1.2f;                      // a multiple of the size
  float letter_spacing = 0;                      // a multiple of the size
  float word_spacing = 0;                        // pixels
  bool auto_fit = false;                         // search the largest size that fits
  bool vertical = false;                         // the resolved writing mode
  bool point_text = false;                       // one size, no line-length limits
  std::optional<rasterizer::Rgba> stroke_color;  // an outline colour without a width
  bool own_geometry = false;
  std::optional<FontStyle> style;
  std::uint8_t alignment = 0;  // text_renderer::resolve_alignment's result

  friend bool operator==(const TextNodeDescriptor&, const TextNodeDescriptor&) = default;
};

// What a text node is made of.
struct TextNodeParts {
  LocalTextMetadata metadata;  // the node's part: faces, rectangles, size, colour
  std::vector<RenderDiagnostic> diagnostics;
  std::shared_ptr<const rasterizer::PreparedScene> scene;
  std::shared_ptr<const std::vector<rasterizer::PreparedResource>> resources;  // fonts only
  rasterizer::Rect local_bounds;
};

class TextRenderer {
 public:
  // "no layout area for entity {}" when the area has no width or height; Font and Layout errors
  // name the entity and keep their cause. A missing family, fallback characters, a size below
  // the minimum and overflow are diagnostics: the node is still built.
  static expected<TextNodeParts, Error> render_descriptor(
      const TextNodeDescriptor& descriptor, Fonts& fonts,
      const FaceSubsetter& subsetter = harfbuzz_subset);
};

namespace text_renderer {

// Faces of this many bytes or more are embedded as subsets.
inline constexpr std::size_t kSubsetThreshold = 1 << 20;

struct Paint {
  rasterizer::Rgba color;
  float width = 0;  // 0 is the fill pass
};

// Appends one glyph run per same-face stretch of every line of the block, and the font resources
// they use that are not yet in `resources`. Runs of large faces carry a provisional font id until
// subset_large_faces replaces it.
void draw_layout(std::vector<rasterizer::PreparedSceneCommand>& commands,
                 std::vector<rasterizer::PreparedResource>& resources,
                 const layout::LayoutRun& block, const rasterizer::Affine& transform,
                 const Paint& paint);

// Replaces the provisional ids of the block's large faces by subsets of the glyphs the commands
// draw, renumbering them; a face that cannot be subset is embedded whole.
void subset_large_faces(std::vector<rasterizer::PreparedSceneCommand>& commands,
                        std::vector<rasterizer::PreparedResource>& resources,
                        const layout::LayoutRun& block, const FaceSubsetter& subsetter);

// The typography's mode; else horizontal for text without Han, kana or Bopomofo; else the
// direction reading found; else vertical for a box taller than wide.
scene::WritingMode resolve_writing_mode(std::string_view text, const rasterizer::Rect& box,
                                        const scene::Typography* typography,
                                        const scene::OcrAnalysis* ocr);

// The layout's alignment byte for the typography's (4 when there is none): start and end swap in
// right-to-left horizontal text, and without typography horizontal text is centred and vertical
// text starts at the top.
std::uint8_t resolve_alignment(std::uint8_t alignment, bool vertical, bool right_to_left);

}  // namespace text_renderer
}  // namespace tovana::renderer
