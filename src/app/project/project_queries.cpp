// The queries and line rules of the open project: page and edition choice, what makes up a line,
// which lines were read from the page, translations as patches and previews, and canvas frames as
// geometries.

#include "app/project/project.hpp"

#include "app/interface/scene_result.hpp"
#include "base/try.hpp"
#include "page/text.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/detection/outline.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/structure.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/typed_edit.hpp"
#include "scene/views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

namespace tovana::app {

namespace {

bool contains(const std::vector<scene::EntityId>& ids, const scene::EntityId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether the text holds nothing but Unicode white space. Stored texts are valid UTF-8; a stray
// byte counts as text.
bool blank(std::string_view text) {
  // Decodes one UTF-8 sequence per step: the lead byte gives the length n and its payload bits,
  // and each continuation byte adds six more bits. Example: the bytes C2 A0 give c = 0x02 and n =
  // 2, then c = (0x02 << 6) | 0x20 = 0xA0, which is in the white-space list, so that text is
  // blank. An empty text skips the loop and counts as blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, n = 4;
    } else {
      // A continuation byte, or any other byte that cannot start a sequence, ends the scan as
      // text.
      return false;
    }
    // A sequence cut off by the end of the text counts as text, not as blank.
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      // Each following byte must have the 10xxxxxx form; any other byte makes the text non-blank.
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // The first code point that is not white space decides the answer; the bytes after it are not
    // examined.
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

// A missing source and a source holding only white space both count as having no text.
bool has_text(const std::optional<scene::SourceText>& source) {
  return source && !blank(source->text.value);
}

// The page marker of a script import on the page above `entity`; false when no page is found.
tl::expected<bool, Error> on_script_page(const scene::Snapshot& snapshot, scene::EntityId entity) {
  // Climbs one parent at a time until it reaches a page; only that page's FromScript component is
  // read, never those of the entities in between.
  for (;;) {
    if (snapshot.page(entity)) {
      const std::optional<pipeline::script::FromScript> mark =
          TRY(lift(snapshot.component<pipeline::script::FromScript>(entity)));
      return mark.has_value();
    }
    const auto parent = snapshot.parent(entity);
    // An empty or failed parent lookup ends the walk with false, so an entity outside any page
    // reads as not scripted; only a failing component read on the page itself is returned as an
    // error.
    if (!parent || !*parent) return false;
    entity = **parent;
  }
}

}  // namespace

// Fails, leaving the selection unchanged, when the id is not a page in the current snapshot.
tl::expected<void, Error> Project::select_page(const scene::EntityId& page) {
  const scene::Snapshot now = scene_.snapshot();
  TRY(lift(now.page(page)));
  active_page_ = page;
  // The order is remembered so that reconcile_page can later find this page's neighbours if the
  // page is removed.
  page_order_ = now.state().page_order();
  return {};
}

// Keeps the active page valid after the page list has changed. The page stays if it is still
// present. Otherwise the nearest later page of the remembered order that survives is chosen, then
// the nearest earlier one, then the first current page, else none. Example: remembered A B C D
// with B active; after B and C are removed the order is A D, and the forward scan skips C and
// picks D. Had C and D gone too, the backward scan picks A.
void Project::reconcile_page() {
  const scene::Snapshot now = scene_.snapshot();
  const std::vector<scene::EntityId> current = now.state().page_order();
  std::optional<scene::EntityId> next;
  if (active_page_ && contains(current, *active_page_)) {
    next = active_page_;
  } else if (active_page_) {
    const auto at = std::find(page_order_.begin(), page_order_.end(), *active_page_);
    if (at != page_order_.end()) {
      for (auto it = at + 1; it != page_order_.end() && !next; ++it)
        if (contains(current, *it)) next = *it;
      // The backward scan starts at the active page's own position and steps down before testing,
      // so the active page is never checked again.
      for (auto it = at; it != page_order_.begin() && !next;) {
        --it;
        if (contains(current, *it)) next = *it;
      }
    }
  }
  // Also covers an active page absent from the remembered order, and the case of no active page at
  // all.
  if (!next && !current.empty()) next = current.front();
  active_page_ = std::move(next);
  // The remembered order is refreshed so that the next reconcile compares against this state.
  page_order_ = current;
}

tl::expected<void, Error> Project::select_edition(std::string_view tag) {
  // An ill-formed tag fails here. A valid tag is matched by its text against the project's
  // editions, and the tag stored is the project's own object.
  const scene::LanguageTag wanted = TRY(lift(scene::LanguageTag::create(tag)));
  for (const scene::LanguageTag& edition : editions()) {
    if (edition.text() == wanted.text()) {
      edition_ = edition;
      return {};
    }
  }
  return tl::unexpected(Error(fmt::format("the project has no {} edition", tag)));
}

// A missing project component and a failed read both give an empty list rather than an error.
std::vector<scene::LanguageTag> Project::editions() const {
  const auto project = scene_.snapshot().project_component<scene::Project>();
  if (!project || !*project) return {};
  return (*project)->editions;
}

tl::expected<project::Typography, Error> Project::typography_of(
    const scene::EntityId& layer) const {
  const scene::Snapshot now = scene_.snapshot();
  const scene::TextLayerRef text = TRY(lift(now.text_layer(layer)));
  const std::optional<scene::Typography> stored = TRY(lift(text.typography()));
  // A layer without stored typography is reported as an error, not as an empty value.
  if (!stored) return tl::unexpected(Error("this line has no lettering yet"));
  return typography_view(*stored);
}

// Builds the same patch a committed translation would use but applies it only to a preview, so the
// scene itself does not change. A nullopt text previews removing the translation.
tl::expected<scene::Snapshot, Error> Project::with_translation(
    const scene::EntityId& layer, std::optional<std::string> text) const {
  const scene::Snapshot now = scene_.snapshot();
  const scene::Patch patch = TRY(translation_patch(now, layer, std::move(text), edition_));
  return lift(now.preview(&patch));
}

// Fails when the id is not a text layer or when the layer has no content.
tl::expected<scene::EntityId, Error> Project::text_content(const scene::Snapshot& snapshot,
                                                           const scene::EntityId& layer) {
  const scene::TextLayerRef text = TRY(lift(snapshot.text_layer(layer)));
  const scene::TextContentRef content = TRY(lift(text.content()));
  return content.id();
}

// Collects, over every text group of the page, the lines whose content is not recognized from any
// region. They are returned as pairs, each layer id followed by its content id, so the result
// always has an even size.
tl::expected<std::vector<scene::EntityId>, Error> Project::orphan_lines(
    const scene::Snapshot& snapshot, const scene::EntityId& page) {
  const scene::PageRef found = TRY(lift(snapshot.page(page)));
  const std::vector<scene::GroupRef> groups = TRY(lift(found.text_groups()));
  std::vector<scene::EntityId> out;
  for (const scene::GroupRef& group : groups) {
    const std::vector<scene::TextLayerRef> layers = TRY(lift(group.text_layers()));
    for (const scene::TextLayerRef& layer : layers) {
      const scene::TextContentRef content = TRY(lift(layer.content()));
      const std::optional<scene::SourceText> source = TRY(lift(content.source()));
      // A content whose source the user cleared to an empty string is left out, even though no
      // region backs it.
      if (source && source->text.origin.is_user() && source->text.value.empty()) continue;
      if (!snapshot.relations_from_as(scene::semantics::kRecognizedFrom, content.id()).empty())
        continue;
      out.push_back(layer.id());
      out.push_back(content.id());
    }
  }
  return out;
}

// Gathers everything that belongs to one read line, starting with the region itself. Only a manual
// outline adds the targets of its kInside relations. Then every content recognized from the region
// is added, each followed by the layers presenting it. Ids are appended as they are found, without
// removing duplicates.
tl::expected<std::vector<scene::EntityId>, Error> Project::line_entities(
    const scene::Snapshot& snapshot, const scene::EntityId& region) {
  std::vector<scene::EntityId> out{region};
  const bool manual = TRY(lift(pipeline::outline::is_manual(snapshot, region)));
  if (manual) {
    for (const scene::RelationRef inside :
         snapshot.relations_from_as(scene::semantics::kInside, region))
      out.push_back(inside.value().target);
  }
  for (const scene::RelationRef read :
       snapshot.relations_to_as(scene::semantics::kRecognizedFrom, region)) {
    const scene::EntityId content = read.value().source;
    out.push_back(content);
    for (const scene::RelationRef shown :
         snapshot.relations_to_as(scene::semantics::kPresents, content))
      out.push_back(shown.value().source);
  }
  return out;
}

// Keeps only the ids none of whose ancestors is also in the input. Example: a group G, a layer L
// under G and an unrelated X give G and X. Duplicates collapse in the set, and the result is
// sorted by raw id bytes, so it does not depend on the input order.
tl::expected<std::vector<scene::EntityId>, Error> Project::unique_roots(
    const scene::Snapshot& snapshot, const std::vector<scene::EntityId>& ids) {
  const std::set<scene::EntityId> chosen(ids.begin(), ids.end());
  std::vector<scene::EntityId> kept;
  for (const scene::EntityId& id : chosen) {
    bool covered = false;
    // The walk climbs to the root; an error from any parent lookup is returned rather than treated
    // as uncovered.
    std::optional<scene::EntityId> up = TRY(lift(snapshot.parent(id)));
    while (up && !covered) {
      covered = chosen.count(*up) > 0;
      up = TRY(lift(snapshot.parent(*up)));
    }
    if (!covered) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end(), [](const scene::EntityId& a, const scene::EntityId& b) {
    return a.bytes() < b.bytes();
  });
  return kept;
}

// Decides whether a layer counts as a line read from the page. A non-text layer, a layer with no
// content, or a manual region gives false. Without a region, the answer is whether the source has
// non-blank text. With a region and text, it is true. With a region but a blank source, it is true
// unless the page above was imported from a script.
tl::expected<bool, Error> Project::read_from_page(const scene::Snapshot& snapshot,
                                                  const scene::EntityId& layer) {
  // Failed lookups here are answered as false instead of being returned as errors.
  const auto text = snapshot.text_layer(layer);
  if (!text) return false;
  const auto content = text->content();
  if (!content) return false;
  const std::optional<scene::AnalysisRegionRef> region = TRY(lift(content->source_region()));
  if (region) {
    const bool manual = TRY(lift(pipeline::outline::is_manual(snapshot, region->id())));
    if (manual) return false;
  }
  const std::optional<scene::SourceText> source = TRY(lift(content->source()));
  if (!region || has_text(source)) return has_text(source);
  const bool scripted = TRY(on_script_page(snapshot, layer));
  return !scripted;
}

tl::expected<void, Error> Project::refuse_read_lines(const scene::Snapshot& snapshot,
                                                     const std::vector<scene::EntityId>& layers) {
  bool any = false;
  // Every layer is checked even after a hit, so an error from a later layer is still returned.
  for (const scene::EntityId& layer : layers) {
    const bool read = TRY(read_from_page(snapshot, layer));
    any = any || read;
  }
  if (any)
    return tl::unexpected(
        Error("a line read from the page is not deleted: clear its translation or turn it off"));
  return {};
}

// Builds one edit on the snapshot that sets or removes the layer's translation; nothing is
// committed. The language of the existing translation is carried over unchanged, so the edition
// only shapes the lettering case, not the stored language.
tl::expected<scene::Patch, Error> Project::translation_patch(const scene::Snapshot& snapshot,
                                                             const scene::EntityId& layer,
                                                             std::optional<std::string> text,
                                                             const scene::LanguageTag& edition) {
  const scene::TextLayerRef line = TRY(lift(snapshot.text_layer(layer)));
  const scene::TextContentRef content = TRY(lift(line.content()));
  const std::optional<scene::Translation> current = TRY(lift(line.translation()));
  std::optional<scene::LanguageTag> language;
  if (current) language = current->language;

  scene::Edit edit = snapshot.edit();
  // Both the layer and its content become user-owned, whether the translation is set or removed.
  TRY(lift(edit.promote_entity_to_user(layer)));
  TRY(lift(edit.promote_entity_to_user(content.id())));
  if (!text) {
    TRY(lift(edit.remove<scene::Translation>(layer)));
  } else {
    scene::Translation next;
    // The text goes through lettered_case with the edition tag before it is stored, and it is
    // marked as user text.
    next.text.value = page::text::lettered_case(edition.text(), *text);
    next.text.origin = scene::Origin::user();
    next.language = std::move(language);
    TRY(lift(edit.set(layer, std::move(next))));
  }
  return lift(std::move(edit).finish());
}

// An entity counts as a layer if it has a Group, TextLayout or RasterLayer component, or a
// Geometry together with a source asset. The checks run in that order and the first hit wins; a
// Geometry without a source asset is not a layer.
tl::expected<bool, Error> Project::is_layer(const scene::Snapshot& snapshot,
                                            const scene::EntityId& entity) {
  const std::optional<scene::Group> group = TRY(lift(snapshot.component<scene::Group>(entity)));
  if (group) return true;
  const std::optional<scene::TextLayout> text =
      TRY(lift(snapshot.component<scene::TextLayout>(entity)));
  if (text) return true;
  const std::optional<scene::RasterLayer> raster =
      TRY(lift(snapshot.component<scene::RasterLayer>(entity)));
  if (raster) return true;
  const std::optional<scene::Geometry> geometry =
      TRY(lift(snapshot.component<scene::Geometry>(entity)));
  if (!geometry) return false;
  const scene::AssetRole source = TRY(lift(scene::AssetRole::create(scene::AssetRole::kSource)));
  const std::optional<scene::Asset> asset = TRY(lift(snapshot.asset(entity, source)));
  return asset.has_value();
}

// Same as is_layer, except that groups are excluded, so only non-group layers count.
tl::expected<bool, Error> Project::is_content_layer(const scene::Snapshot& snapshot,
                                                    const scene::EntityId& entity) {
  const std::optional<scene::Group> group = TRY(lift(snapshot.component<scene::Group>(entity)));
  if (group) return false;
  return is_layer(snapshot, entity);
}

tl::expected<std::optional<std::string>, Error> Project::asset_id(const scene::Snapshot& snapshot,
                                                                  const scene::EntityId& entity,
                                                                  std::string_view role) {
  // An invalid role name is an error; an entity without that asset gives an empty optional.
  const scene::AssetRole checked = TRY(lift(scene::AssetRole::create(role)));
  const std::optional<scene::Asset> asset = TRY(lift(snapshot.asset(entity, checked)));
  if (!asset) return std::optional<std::string>();
  return std::optional<std::string>(asset->blob.to_string());
}

// Turns a frame, given by its top-left corner, its size and an angle, into four corners rotated
// about the frame's centre. Example: x 0, y 0, width 4, height 2 and angle 0 give centre (2, 1)
// and corners (0,0), (4,0), (4,2), (0,2). At angle 90, the first offset (-2, -1) maps to (3, -1).
tl::expected<scene::Geometry, Error> Project::geometry_from_frame(float x, float y, float width,
                                                                  float height, float angle) {
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) &&
                      std::isfinite(height) && std::isfinite(angle);
  // The negated comparisons also reject NaN sizes; zero and negative sizes fail as well.
  if (!finite || !(width > 0) || !(height > 0))
    return tl::unexpected(Error("frame must contain finite coordinates and positive dimensions"));
  const float cx = x + width * 0.5f;
  const float cy = y + height * 0.5f;
  // theta is the angle in radians, the unit std::cos and std::sin take.
  const double theta = static_cast<double>(angle) * 0.017453292519943295;
  const double c = std::cos(theta), s = std::sin(theta);
  const double hw = static_cast<double>(width) / 2, hh = static_cast<double>(height) / 2;
  // The offsets from the centre run (-,-), (+,-), (+,+), (-,+), so the corners are traced in one
  // direction around the frame.
  const double offsets[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
  scene::Geometry out;
  out.origin = scene::Origin::user();
  for (const auto& d : offsets)
    out.points.push_back(scene::Point{cx + d[0] * c - d[1] * s, cy + d[0] * s + d[1] * c});
  return out;
}

}  // namespace tovana::app
