#pragma once
// The records through which the interface sees the open project: the project itself, the page
// list, and one page with its layers, lines and lettering. The interface never reads the scene;
// the view builders fill these from one snapshot.
//
// The JSON form is what the interface reads, so it is fixed: every key is written, in the order
// of the fields below; an absent value is null, never left out, and so is a float that is not
// finite. Entity ids are lower-case hyphenated UUIDs, revisions plain numbers, images the blob
// id's 64 hexadecimal digits, colours [r, g, b, a]. A layer is an object tagged by "type", which
// comes first.
//
// ProjectInfo and the page-list records sit in tovana::app; the page view and its parts, whose
// short names would clash there, in tovana::app::project.

#include "app/interface/point.hpp"
#include "app/interface/typography_update.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/text.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovana::app {

// Set for a webtoon: one long strip rather than a volume of pages.
struct WebtoonInfo {
  // The pages are still cut as imported, so the strip can be exported in its slices.
  bool slices_fit = false;
  std::uint64_t slices = 0;
};

// The open project.
struct ProjectInfo {
  std::string name;  // the library folder's name without the extension
  storage::Revision revision;
  std::optional<scene::EntityId> active_page;
  bool can_undo = false;
  bool can_redo = false;
  scene::LanguageTag target_language;        // the edition shown
  std::vector<scene::LanguageTag> editions;  // in the order they were made
  scene::LanguageTag source_language;
  std::optional<std::string> model;  // none: the user's default model
  std::string notes;                 // empty when there are none
  // Pages one after another with the earlier pages as context, rather than several at once.
  bool translate_in_order = false;
  std::optional<WebtoonInfo> webtoon;
};

struct PageSize {
  double width = 0;
  double height = 0;
};

// The page was lettered from the user's script, as the script import stored it.
struct ScriptMark {
  std::string file;
  std::string day;
};

// The script's lines and the boxes found differ in number.
struct OrderCount {
  std::uint32_t lines = 0;
  std::uint32_t boxes = 0;
};

// A script line that no box took yet.
struct NotPlacedView {
  std::string text;
  bool sfx = false;
};

// One page in the page list.
struct PageSummary {
  scene::EntityId id;
  std::string label;
  PageSize size;
  std::optional<storage::BlobId> source_asset;
  std::uint64_t layer_count = 0;  // the source image and every layer that is not a group
  bool translated = false;
  bool detected = false;
  std::uint64_t texts = 0;
  bool retouched = false;
  bool lines_deleted = false;
  bool blocked = false;
  bool blocked_refunded = true;  // true for a page never refused
  std::optional<double> over_price;
  std::optional<std::string> over_what;  // "page", "translation" or "read"
  std::uint64_t to_retouch = 0;
  std::optional<ScriptMark> script;
  std::optional<OrderCount> check_order;
  std::vector<NotPlacedView> not_placed;
};

namespace project {

struct LayerVisibility {
  bool visible = true;
  float opacity = 1;  // 0 to 1
};

// The only role a group can have: it is an edition's text group.
enum class GroupRole { Text };

// The polygon's corners in order, in page pixels.
struct Geometry {
  std::vector<Point> points;
};

struct SourceText {
  std::string text;
  std::optional<scene::LanguageTag> language;
  // The user wrote or corrected it, so translating again uses this text, not a new read.
  bool edited = false;
};

struct Translation {
  std::string text;
  std::optional<scene::LanguageTag> language;
  std::optional<std::string> model;  // none when the user wrote it
};

// The text of one line.
struct TextContent {
  scene::EntityId id;
  std::optional<SourceText> source;
  std::optional<Translation> translation;  // in the edition shown
  std::optional<std::string> role;         // as role_name gives it
  std::optional<scene::EntityId> source_region;
};

// What a line's role key reads as in a view: our own roles without their "dev.tovana.text."
// prefix ("sfx"), a key of another namespace whole.
std::string role_name(std::string_view role_key);

struct GroupLayer {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  LayerVisibility visibility;
  std::string name;
  std::optional<GroupRole> role;
};

struct TextLayer {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  std::optional<Geometry> geometry;
  std::optional<float> angle_degrees;
  LayerVisibility visibility;
  TextContent content;
  std::optional<Typography> typography;  // none until the line is lettered
  scene::TextLayoutKind layout = scene::TextLayoutKind::Point;
  // The region automatic placement uses: the flow target, else the fit target.
  std::optional<scene::EntityId> automatic_region;
  bool manual = false;      // outlined by the user by hand
  bool to_retouch = false;  // the text is on the art and not retouched yet
};

struct RasterLayer {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  LayerVisibility visibility;
  std::optional<storage::BlobId> image;  // the "source" asset, when there is one
  std::string name;
  scene::RasterLayerKind kind = scene::RasterLayerKind::Paint;
};

struct ImageLayer {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  std::optional<Geometry> geometry;
  LayerVisibility visibility;
  storage::BlobId image;
};

// The page's source image, named by the page's own id and without a parent.
struct ArtworkLayer {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  std::optional<Geometry> geometry;
  LayerVisibility visibility;
  storage::BlobId image;
};

using Layer = std::variant<GroupLayer, TextLayer, RasterLayer, ImageLayer, ArtworkLayer>;

// A region the analysis found on the page.
struct AnalysisRegion {
  scene::EntityId id;
  std::optional<scene::EntityId> parent;
  Geometry geometry;
  std::string kind;  // written whole, e.g. "dev.tovana.region.bubble"
  std::optional<std::string> label;
};

// One page: its source image first (when it has one), then its layer tree in pre-order.
struct Page {
  scene::EntityId id;
  std::string label;
  PageSize size;
  std::vector<Layer> layers;
  std::vector<AnalysisRegion> regions;
};

void to_json(nlohmann::ordered_json& j, const LayerVisibility& v);
void to_json(nlohmann::ordered_json& j, const Geometry& g);
void to_json(nlohmann::ordered_json& j, const SourceText& s);
void to_json(nlohmann::ordered_json& j, const Translation& t);
void to_json(nlohmann::ordered_json& j, const TextContent& c);
void to_json(nlohmann::ordered_json& j, const Typography& t);
void to_json(nlohmann::ordered_json& j, const Layer& layer);
void to_json(nlohmann::ordered_json& j, const AnalysisRegion& r);
void to_json(nlohmann::ordered_json& j, const Page& p);

}  // namespace project

void to_json(nlohmann::ordered_json& j, const Point& p);
void to_json(nlohmann::ordered_json& j, const WebtoonInfo& w);
void to_json(nlohmann::ordered_json& j, const ProjectInfo& p);
void to_json(nlohmann::ordered_json& j, const PageSize& s);
void to_json(nlohmann::ordered_json& j, const ScriptMark& s);
void to_json(nlohmann::ordered_json& j, const OrderCount& c);
void to_json(nlohmann::ordered_json& j, const NotPlacedView& n);
void to_json(nlohmann::ordered_json& j, const PageSummary& s);

}  // namespace tovana::app
