/*
 * Turns the view records into the ordered JSON that the interface reads, with one to_json per
 * record. Each to_json starts from a fresh object and sets its keys in a fixed order, so the key
 * order matches the field order. The helpers in the anonymous namespaces map each kind of value:
 * unset optionals and non-finite numbers become null, ids and blobs become their text, enums
 * become their scene spelling, and colours become four-element arrays. Nested records go through
 * Json(...), which finds these overloads by argument-dependent lookup. A Layer is written by
 * visiting its variant.
 */
#include "app/interface/view_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace tovana::app {

using Json = nlohmann::ordered_json;

namespace {

// NaN and infinity have no JSON number form, so they are written as null instead of producing
// output the interface cannot parse.
Json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Written by its shortest decimal form, so that 0.1f reads 0.1 and not 0.10000000149011612.
Json number(float value) {
  if (!std::isfinite(value)) return nullptr;
  // fmt prints the float's shortest round-trip digits, so 0.1f gives "0.1". strtod then reads that
  // text as the double nearest 0.1, which the JSON writer prints as 0.1. Widening the float
  // directly would keep its binary value.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

// An unset optional becomes null. A set one goes to the float or double overload by its element
// type, so optional floats keep the shortest-form rounding.
template <class T>
Json number(const std::optional<T>& value) {
  if (!value) return nullptr;
  return number(*value);
}

Json id(const scene::EntityId& value) {
  return value.to_string();
}

Json id(const std::optional<scene::EntityId>& value) {
  if (!value) return nullptr;
  return value->to_string();
}

Json blob(const storage::BlobId& value) {
  return value.to_string();
}

Json blob(const std::optional<storage::BlobId>& value) {
  if (!value) return nullptr;
  return value->to_string();
}

Json language(const std::optional<scene::LanguageTag>& value) {
  if (!value) return nullptr;
  return value->text();
}

Json text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

Json colour(const std::optional<scene::Rgba>& value) {
  if (!value) return nullptr;
  return Json::array({(*value)[0], (*value)[1], (*value)[2], (*value)[3]});
}

// A record or null.
template <class T>
Json record(const std::optional<T>& value) {
  if (!value) return nullptr;
  // Json(*value) reaches the to_json overload for T by argument-dependent lookup, so every T used
  // here needs one in its own namespace.
  return Json(*value);
}

}  // namespace

void to_json(Json& j, const Point& p) {
  j = Json::object();
  j["x"] = number(p.x);
  j["y"] = number(p.y);
}

void to_json(Json& j, const WebtoonInfo& w) {
  j = Json::object();
  j["slices_fit"] = w.slices_fit;
  j["slices"] = w.slices;
}

void to_json(Json& j, const ProjectInfo& p) {
  j = Json::object();
  j["name"] = p.name;
  // The revision is written as its plain number, not as an object.
  j["revision"] = p.revision.value();
  j["active_page"] = id(p.active_page);
  j["can_undo"] = p.can_undo;
  j["can_redo"] = p.can_redo;
  j["target_language"] = p.target_language.text();
  // Editions keep the vector's order. An empty list is written as [] because the array is created
  // before the loop.
  Json editions = Json::array();
  for (const auto& edition : p.editions)
    editions.push_back(edition.text());
  j["editions"] = std::move(editions);
  j["source_language"] = p.source_language.text();
  j["model"] = text(p.model);
  j["notes"] = p.notes;
  j["translate_in_order"] = p.translate_in_order;
  // Null for a volume; for a webtoon, an object with slices_fit and slices.
  j["webtoon"] = record(p.webtoon);
}

void to_json(Json& j, const PageSize& s) {
  j = Json::object();
  j["width"] = number(s.width);
  j["height"] = number(s.height);
}

void to_json(Json& j, const ScriptMark& s) {
  j = Json::object();
  j["file"] = s.file;
  j["day"] = s.day;
}

void to_json(Json& j, const OrderCount& c) {
  j = Json::object();
  j["lines"] = c.lines;
  j["boxes"] = c.boxes;
}

void to_json(Json& j, const NotPlacedView& n) {
  j = Json::object();
  j["text"] = n.text;
  j["sfx"] = n.sfx;
}

void to_json(Json& j, const PageSummary& s) {
  j = Json::object();
  j["id"] = id(s.id);
  j["label"] = s.label;
  // Runs the PageSize overload, giving {width, height} with any non-finite side as null.
  j["size"] = Json(s.size);
  j["source_asset"] = blob(s.source_asset);
  j["layer_count"] = s.layer_count;
  j["translated"] = s.translated;
  j["detected"] = s.detected;
  j["texts"] = s.texts;
  j["retouched"] = s.retouched;
  j["lines_deleted"] = s.lines_deleted;
  j["blocked"] = s.blocked;
  j["blocked_refunded"] = s.blocked_refunded;
  // An optional double, so it goes through the double overload: null when unset or not finite.
  j["over_price"] = number(s.over_price);
  j["over_what"] = text(s.over_what);
  j["to_retouch"] = s.to_retouch;
  j["script"] = record(s.script);
  j["check_order"] = record(s.check_order);
  // Built before the loop, so a page with no unplaced lines gets [] rather than null.
  Json not_placed = Json::array();
  for (const auto& line : s.not_placed)
    not_placed.push_back(Json(line));
  j["not_placed"] = std::move(not_placed);
}

namespace project {

namespace {

// The prefix that role_name strips. Keys without it pass through unchanged.
constexpr std::string_view kOwnRolePrefix = "dev.tovana.text.";

Json geometry(const std::optional<Geometry>& g) {
  return record(g);
}

// GroupRole has one value, so any set role is written as "text" without inspecting it.
Json role(const std::optional<GroupRole>& r) {
  if (!r) return nullptr;
  return "text";
}

// Enums are written as scene::json_spelling's text, copied into a std::string. This form gives
// null when the optional is unset.
template <class E>
Json spelled(const std::optional<E>& value) {
  if (!value) return nullptr;
  return std::string(scene::json_spelling(*value));
}

template <class E>
Json spelled(E value) {
  return std::string(scene::json_spelling(value));
}

// Each write fills the object that to_json(Layer) has just reset. It puts "type" first so the tag
// leads the object, then the remaining keys in field order.
void write(Json& j, const GroupLayer& l) {
  j["type"] = "group";
  j["id"] = id(l.id);
  j["parent"] = id(l.parent);
  j["visibility"] = Json(l.visibility);
  j["name"] = l.name;
  j["role"] = role(l.role);
}

void write(Json& j, const TextLayer& l) {
  j["type"] = "text";
  j["id"] = id(l.id);
  j["parent"] = id(l.parent);
  j["geometry"] = geometry(l.geometry);
  j["angle_degrees"] = number(l.angle_degrees);
  j["visibility"] = Json(l.visibility);
  j["content"] = Json(l.content);
  // Typography stays null until the line is lettered. Layout has a default and is always spelled.
  j["typography"] = record(l.typography);
  j["layout"] = spelled(l.layout);
  j["automatic_region"] = id(l.automatic_region);
  j["manual"] = l.manual;
  j["to_retouch"] = l.to_retouch;
}

void write(Json& j, const RasterLayer& l) {
  j["type"] = "raster";
  j["id"] = id(l.id);
  j["parent"] = id(l.parent);
  j["visibility"] = Json(l.visibility);
  j["image"] = blob(l.image);
  j["name"] = l.name;
  j["kind"] = spelled(l.kind);
}

// Image and artwork layers have the same shape and differ only in their type tag, so both go
// through this template.
template <class L>
void write_picture(Json& j, const char* type, const L& l) {
  j["type"] = type;
  j["id"] = id(l.id);
  j["parent"] = id(l.parent);
  j["geometry"] = geometry(l.geometry);
  j["visibility"] = Json(l.visibility);
  j["image"] = blob(l.image);
}

void write(Json& j, const ImageLayer& l) {
  write_picture(j, "image", l);
}
void write(Json& j, const ArtworkLayer& l) {
  write_picture(j, "artwork", l);
}

}  // namespace

// Example: "dev.tovana.text.sfx" gives "sfx", while "other.ns.sfx" comes back whole. A key equal
// to the prefix alone gives an empty name.
std::string role_name(std::string_view role_key) {
  if (role_key.starts_with(kOwnRolePrefix)) {
    return std::string(role_key.substr(kOwnRolePrefix.size()));
  }
  return std::string(role_key);
}

void to_json(Json& j, const LayerVisibility& v) {
  j = Json::object();
  j["visible"] = v.visible;
  j["opacity"] = number(v.opacity);
}

void to_json(Json& j, const Geometry& g) {
  j = Json::object();
  Json points = Json::array();
  for (const auto& p : g.points)
    points.push_back(Json(p));
  j["points"] = std::move(points);
}

void to_json(Json& j, const SourceText& s) {
  j = Json::object();
  j["text"] = s.text;
  j["language"] = language(s.language);
  j["edited"] = s.edited;
}

void to_json(Json& j, const Translation& t) {
  j = Json::object();
  j["text"] = t.text;
  j["language"] = language(t.language);
  j["model"] = text(t.model);
}

void to_json(Json& j, const TextContent& c) {
  j = Json::object();
  j["id"] = id(c.id);
  j["source"] = record(c.source);
  j["translation"] = record(c.translation);
  j["role"] = text(c.role);
  j["source_region"] = id(c.source_region);
}

void to_json(Json& j, const Typography& t) {
  j = Json::object();
  j["preferred_font"] = text(t.preferred_font);
  // The weight is an integer, so it bypasses number() and is written as-is, or as null when unset.
  j["font_weight"] = t.font_weight ? Json(*t.font_weight) : Json(nullptr);
  j["font_style"] = spelled(t.font_style);
  j["size"] = number(t.size);
  j["auto_fit"] = t.auto_fit;
  j["color"] = colour(t.color);
  j["stroke_color"] = colour(t.stroke_color);
  j["stroke_width"] = number(t.stroke_width);
  j["alignment"] = spelled(t.alignment);
  j["writing_mode"] = spelled(t.writing_mode);
  j["line_height"] = number(t.line_height);
  j["letter_spacing"] = number(t.letter_spacing);
}

void to_json(Json& j, const Layer& layer) {
  j = Json::object();
  // The visit calls the write overload for whichever alternative is held. Because j was reset just
  // above, no key from an earlier value survives.
  std::visit([&j](const auto& l) { write(j, l); }, layer);
}

void to_json(Json& j, const AnalysisRegion& r) {
  j = Json::object();
  j["id"] = id(r.id);
  j["parent"] = id(r.parent);
  j["geometry"] = Json(r.geometry);
  // The kind is written whole, prefix included, unlike a line's role.
  j["kind"] = r.kind;
  j["label"] = text(r.label);
}

void to_json(Json& j, const Page& p) {
  j = Json::object();
  j["id"] = id(p.id);
  j["label"] = p.label;
  j["size"] = Json(p.size);
  // Layers and regions keep their vector order: the source image first, then the tree in
  // pre-order. Empty ones are written as [].
  Json layers = Json::array();
  for (const auto& layer : p.layers)
    layers.push_back(Json(layer));
  j["layers"] = std::move(layers);
  Json regions = Json::array();
  for (const auto& region : p.regions)
    regions.push_back(Json(region));
  j["regions"] = std::move(regions);
}

}  // namespace project

}  // namespace tovana::app
