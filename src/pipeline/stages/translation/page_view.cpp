// GCC 12 takes the inactive alternative of a copied origin for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "pipeline/stages/translation/page_view.hpp"

#include "base/try.hpp"
#include "pipeline/stages/detection/collect.hpp"
#include "pipeline/stages/translation/script_place.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/text.hpp"
#include "scene/semantics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace tovana::pipeline::stages::service::page {
namespace {

// Has to equal the prefix the reading stage writes roles with, or those roles are not found here.
constexpr std::string_view kRolePrefix = "dev.tovana.text.";

}  // namespace

::tovana::page::Box region_box(const std::vector<scene::Point>& points) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::optional<std::array<double, 4>> b = stages::collect::point_bounds(points);
  // With no usable bounds the box is inverted, from +∞ to −∞, so it holds no point and has no
  // positive size.
  if (!b) return {kInf, kInf, -kInf, -kInf};
  return {static_cast<float>((*b)[0]), static_cast<float>((*b)[1]), static_cast<float>((*b)[2]),
          static_cast<float>((*b)[3])};
}

tl::expected<PageView, ErrorChain> view(const scene::Snapshot& snapshot,
                                        const scene::EntityId& page) {
  PageView out;
  // Maps a bubble to its index in out.bubbles, so that a bubble shared by several regions is
  // stored once.
  std::map<scene::EntityId, std::size_t> met;
  const std::vector<scene::EntityId> below = TRY(snapshot.descendants(page));
  for (const scene::EntityId& entity : below) {
    const auto region = TRY(snapshot.component<scene::Region>(entity));
    if (!region || region->kind.text() != scene::RegionKind::kText) continue;
    const auto geometry = TRY(snapshot.component<scene::Geometry>(entity));
    // A region with no geometry or no points is left out silently rather than failing.
    if (!geometry || geometry->points.empty()) continue;

    ViewText text;
    text.bounds = region_box(geometry->points);
    const auto inside = snapshot.relations_from_as(scene::semantics::kInside, entity);
    if (!inside.empty()) {
      // Only the first "inside" relation counts; further bubbles are ignored.
      const scene::EntityId bubble = (*inside.begin()).value().target;
      if (const auto at = met.find(bubble); at != met.end()) {
        text.bubble = at->second;
      } else {
        const auto outline = TRY(snapshot.component<scene::Geometry>(bubble));
        if (!outline) {
          return tl::make_unexpected(
              ErrorChain(fmt::format("bubble {} has no geometry", bubble.to_string())));
        }
        std::vector<::tovana::page::Point> points;
        points.reserve(outline->points.size());
        for (const scene::Point& p : outline->points)
          points.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
        // The index is taken before the push, so it is the new outline's position: the first
        // bubble met gets 0.
        text.bubble = out.bubbles.size();
        met.emplace(bubble, out.bubbles.size());
        out.bubbles.push_back(std::move(points));
      }
    }
    const auto detection = TRY(snapshot.component<scene::DetectionAnalysis>(entity));
    text.sfx = script::labelled_sfx(detection, scene::RegionKind::kSfx);

    // Only the first content recognized from the region is asked for its role.
    // "dev.tovana.text.dialogue" is stored as "dialogue", keyed by the region, and roles with any
    // other prefix are dropped.
    const auto recognized = snapshot.relations_to_as(scene::semantics::kRecognizedFrom, entity);
    if (!recognized.empty()) {
      const scene::EntityId content = (*recognized.begin()).value().source;
      const auto role = TRY(snapshot.component<scene::TextRole>(content));
      if (role && std::string_view(role->role).starts_with(kRolePrefix)) {
        out.roles.emplace(entity, role->role.substr(kRolePrefix.size()));
      }
    }
    // The text is kept whether or not a role was found, so texts follow the order of the
    // descendants.
    out.texts.push_back(text);
  }
  return out;
}

}  // namespace tovana::pipeline::stages::service::page
