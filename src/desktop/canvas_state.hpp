#pragma once
// What the canvas shows, as the interface learns it: the page and revision of the shown frame, the
// generation under which its packets are fetched, the page size, the box of every selectable text
// layer, and what the renderer made of every text layer. The same frame records carry canvas
// transforms back from the interface.
//
// JSON, written with the keys in the order of the fields: a float that is not finite is written
// as null, ids as hyphenated lower-case UUID text, and an absent value as null with its key kept.
// Frame and TransformFrame are also read, from an object with all their keys (others ignored) or
// from an array of exactly their values in order; failures are worded as the JSON reader words
// them ("missing field `x`", "invalid type: string \"a\", expected f32").

#include "desktop/error.hpp"
#include "rasterizer/prepared.hpp"
#include "renderer/frame/frame.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovana::desktop {

// A box on the page in page pixels, turned by angle_degrees about its centre
// (x + width / 2, y + height / 2).
struct Frame {
  Frame() = default;
  Frame(float x, float y, float width, float height, float angle_degrees)
      : x(x), y(y), width(width), height(height), angle_degrees(angle_degrees) {}
  explicit Frame(const rasterizer::PreparedElementFrame& f)
      : Frame(f.x, f.y, f.width, f.height, f.angle_degrees) {}

  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float angle_degrees = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A layer entity with its element frame.
struct TransformFrame {
  TransformFrame(scene::EntityId element, Frame frame) : element(element), frame(frame) {}

  scene::EntityId element;
  Frame frame;

  friend bool operator==(const TransformFrame&, const TransformFrame&) = default;
};

// What the renderer made of one text layer of the shown page.
struct TextState {
  explicit TextState(scene::EntityId element) : element(element) {}

  scene::EntityId element;
  float font_size = 0;  // the size the text was set at
  bool vertical = false;
  bool overflow = false;  // the text did not fit its box
  // Characters the layer's font does not have, each once; empty when none.
  std::string fallback_characters;
  // The face those characters were drawn in instead.
  std::optional<std::string> fallback_family;
  // The layer's font when the application neither carries it nor finds it installed, and the face
  // drawn in its place.
  std::optional<std::string> missing_font;
  std::optional<std::string> missing_drawn;

  friend bool operator==(const TextState&, const TextState&) = default;
};

struct CanvasState {
  CanvasState() = default;

  std::optional<scene::EntityId> page;
  std::optional<storage::Revision> revision;
  std::uint64_t generation = 0;                // current also when nothing is shown
  std::array<std::uint32_t, 2> size{};         // width, height; 0, 0 when nothing is shown
  std::vector<TransformFrame> element_frames;  // the visible, selectable layers in layer order
  std::vector<TextState> texts;                // every text layer in layer order

  friend bool operator==(const CanvasState&, const CanvasState&) = default;
};

// The state of `frame` shown under `generation`, or of an empty canvas when there is no frame.
// Element frames skip the page's own layer, hidden layers, layers of opacity 0 or less and layers
// without a box (raster layers never have one); texts list every text layer, hidden or not, with
// the first fallback and missing-font diagnostics of its entity.
CanvasState make_canvas_state(std::uint64_t generation,
                              const std::optional<renderer::Frame>& frame);

void to_json(nlohmann::ordered_json& json, const Frame& frame);
void to_json(nlohmann::ordered_json& json, const TransformFrame& frame);
void to_json(nlohmann::ordered_json& json, const TextState& text);
void to_json(nlohmann::ordered_json& json, const CanvasState& state);

// Numbers may be integers or decimals; each is narrowed to f32. The element is read from any UUID
// text form: hyphenated, 32 plain digits, braced or after "urn:uuid:".
expected<Frame, Error> read_frame(const nlohmann::ordered_json& json);
expected<TransformFrame, Error> read_transform_frame(const nlohmann::ordered_json& json);
expected<std::vector<TransformFrame>, Error> read_transform_frames(
    const nlohmann::ordered_json& json);

}  // namespace tovana::desktop
