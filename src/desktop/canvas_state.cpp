/*
 * Builds the record of what the canvas shows from a rendered frame, writes the canvas records as
 * ordered JSON, and reads frames back from it. make_canvas_state walks the frame's layers once,
 * collecting boxes of visible non-page layers and a TextState for every text layer.
 * add_diagnostics fills each TextState from the frame's diagnostics. Desktop::canvas_state runs
 * that build under the canvas read lock. The to_json overloads nest: CanvasState writes
 * TransformFrame and TextState, which write Frame, and every float goes through f32_json.
 */
#include "desktop/canvas_state.hpp"

#include "desktop/desktop.hpp"
#include "desktop/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <variant>

namespace tovana::desktop {
namespace {

using Json = nlohmann::ordered_json;
using renderer::RenderDiagnostic;

// The double nearest the shortest decimal that reads back as `value`, so that 0.1f reaches the
// interface as 0.1 and not as 0.10000000149011612.
Json f32_json(float value) {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return nullptr;
  // fmt prints the shortest decimal that reads back as the same float, for example "0.1" for 0.1f.
  // from_chars then parses that text as a double. If parsing fails, `wide` keeps the plain widened
  // value.
  const std::string text = fmt::format("{}", value);
  double wide = value;
  std::from_chars(text.data(), text.data() + text.size(), wide);
  return wide;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Only diagnostics of this layer's entity count. Any overflow sets the flag, while only the first
// fallback and the first missing-font diagnostic are kept and later ones are ignored.
void add_diagnostics(TextState& text, const std::vector<RenderDiagnostic>& diagnostics) {
  bool fallback_seen = false;
  bool missing_seen = false;
  for (const RenderDiagnostic& d : diagnostics) {
    if (d.entity != text.element) continue;
    if (std::holds_alternative<RenderDiagnostic::Overflow>(d.data)) {
      text.overflow = true;
    } else if (const auto* f = std::get_if<RenderDiagnostic::FallbackCharacters>(&d.data)) {
      if (fallback_seen) continue;
      fallback_seen = true;
      text.fallback_characters = f->characters;
      text.fallback_family = f->face;
    } else if (const auto* m = std::get_if<RenderDiagnostic::MissingFont>(&d.data)) {
      if (missing_seen) continue;
      missing_seen = true;
      text.missing_font = m->requested;
      text.missing_drawn = m->used;
    }
  }
}

}  // namespace

CanvasState make_canvas_state(std::uint64_t generation,
                              const std::optional<renderer::Frame>& frame) {
  CanvasState state;
  state.generation = generation;
  // With no frame, only the generation is set. Page and revision stay empty, size stays 0, 0, and
  // both lists stay empty.
  if (!frame) return state;
  const renderer::FrameData& data = frame->data();
  state.page = data.page;
  state.revision = storage::Revision(data.revision);
  state.size = {data.width, data.height};
  // A static empty list, so the reference below binds to a live object when the frame carries no
  // diagnostics.
  static const std::vector<RenderDiagnostic> kNoDiagnostics;
  const std::vector<RenderDiagnostic>& diagnostics =
      data.diagnostics ? *data.diagnostics : kNoDiagnostics;
  for (const renderer::Layer& layer : frame->layers()) {
    const renderer::LayerData& l = layer.data();
    // Skips the page's own layer, hidden layers and layers of opacity 0 or less. A layer that
    // passes still needs a box from element_frame.
    if (l.id != data.page && l.visible && l.opacity > 0) {
      if (auto box = layer.element_frame()) state.element_frames.emplace_back(l.id, Frame(*box));
    }
    // Outside the visibility test, so hidden text layers are listed too.
    if (const renderer::LocalTextMetadata* meta = l.text()) {
      TextState text(l.id);
      text.font_size = meta->font_size;
      text.vertical = meta->writing_mode == scene::WritingMode::Vertical;
      add_diagnostics(text, diagnostics);
      state.texts.push_back(std::move(text));
    }
  }
  return state;
}

CanvasState Desktop::canvas_state() const {
  // Under the read lock for the whole build, so the record shows one frame under its own
  // generation even while an installation is waiting.
  return with_canvas(
      [](const CanvasView& view) { return make_canvas_state(view.generation, view.frame); });
}

void to_json(Json& json, const Frame& frame) {
  json = Json::object();
  json["x"] = f32_json(frame.x);
  json["y"] = f32_json(frame.y);
  json["width"] = f32_json(frame.width);
  json["height"] = f32_json(frame.height);
  json["angle_degrees"] = f32_json(frame.angle_degrees);
}

void to_json(Json& json, const TransformFrame& frame) {
  json = Json::object();
  json["element"] = frame.element.to_string();
  json["frame"] = frame.frame;
}

void to_json(Json& json, const TextState& text) {
  json = Json::object();
  json["element"] = text.element.to_string();
  json["font_size"] = f32_json(text.font_size);
  json["vertical"] = text.vertical;
  json["overflow"] = text.overflow;
  json["fallback_characters"] = text.fallback_characters;
  json["fallback_family"] = optional_text(text.fallback_family);
  json["missing_font"] = optional_text(text.missing_font);
  json["missing_drawn"] = optional_text(text.missing_drawn);
}

void to_json(Json& json, const CanvasState& state) {
  json = Json::object();
  // An absent page or revision is written as null with its key kept.
  json["page"] = state.page ? Json(state.page->to_string()) : Json(nullptr);
  json["revision"] = state.revision ? Json(state.revision->value()) : Json(nullptr);
  json["generation"] = state.generation;
  json["size"] = Json::array({state.size[0], state.size[1]});
  json["element_frames"] = Json::array();
  for (const TransformFrame& f : state.element_frames)
    json["element_frames"].push_back(f);
  json["texts"] = Json::array();
  for (const TextState& t : state.texts)
    json["texts"].push_back(t);
}

// json_read::fields fills `values` in kFields order, which matches the order of Frame's
// constructor arguments.
expected<Frame, Error> read_frame(const Json& json) {
  static constexpr std::array<std::string_view, 5> kFields = {"x", "y", "width", "height",
                                                              "angle_degrees"};
  std::array<const Json*, 5> values{};
  TRY(json_read::fields(json, "struct Frame", kFields, values));
  std::array<float, 5> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Each value is narrowed to f32. The first field that fails ends the read with its error.
    const float number = TRY(json_read::f32(*values[i]));
    v[i] = number;
  }
  return Frame(v[0], v[1], v[2], v[3], v[4]);
}

expected<TransformFrame, Error> read_transform_frame(const Json& json) {
  static constexpr std::array<std::string_view, 2> kFields = {"element", "frame"};
  std::array<const Json*, 2> values{};
  TRY(json_read::fields(json, "struct TransformFrame", kFields, values));
  const scene::EntityId element = TRY(json_read::entity_id(*values[0]));
  const Frame frame = TRY(read_frame(*values[1]));
  return TransformFrame(element, frame);
}

expected<std::vector<TransformFrame>, Error> read_transform_frames(const Json& json) {
  // Anything but an array fails with "expected a sequence". The first item that fails to read ends
  // the whole read, and the items read so far are dropped.
  if (!json.is_array()) return make_unexpected(json_read::invalid_type(json, "a sequence"));
  std::vector<TransformFrame> out;
  out.reserve(json.size());
  for (const Json& item : json) {
    TransformFrame frame = TRY(read_transform_frame(item));
    out.push_back(frame);
  }
  return out;
}

}  // namespace tovana::desktop
