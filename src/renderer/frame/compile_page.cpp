/*
 * Works out, for one page and language, where each translated text layer sits inside the balloon
 * it flows into. balloon_placements takes the page's text group, asks flow_seed for each text
 * layer's balloon, anchor and dependencies, and groups the seeds by balloon. A balloon reuses its
 * previous BalloonShare when the same layers flow in the same way and the commit touched none of
 * its dependencies. Otherwise it gets fresh placements: the whole balloon region for one layer, or
 * one flow cell per layer for two or more. page_size separately checks page dimensions against the
 * renderer's limits.
 */
#include "renderer/frame/compile_page.hpp"

#include "base/try.hpp"
#include "renderer/frame/placement.hpp"
#include "renderer/text/bubble.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

namespace tovana::renderer::compilation {
namespace {

// The factor that turns degrees into radians (pi/180), applied to frame.angle.
constexpr double kRadians = 0.017453292519943295;

// One text layer that flows into a balloon. It holds every scene dependency read while tracing the
// layer, plus the centre of its recognized region if there is one.
struct FlowSeed {
  FlowSeed(scene::EntityId layer, DependencySet dependencies, std::optional<bubble::Point> anchor)
      : layer(layer), dependencies(std::move(dependencies)), anchor(anchor) {}
  scene::EntityId layer;
  DependencySet dependencies;
  std::optional<bubble::Point> anchor;  // page pixels
};

// The seed of a text layer that flows into a balloon of the page, or none.
expected<std::optional<std::pair<scene::EntityId, FlowSeed>>, Error> flow_seed(
    const scene::Snapshot& snapshot, const scene::EntityId& page, const scene::EntityId& layer) {
  using Out = std::optional<std::pair<scene::EntityId, FlowSeed>>;
  // The chain traced is layer -flows-in-> balloon, then layer -presents-> line, then line
  // -recognized-from-> region. A missing link before the region, a balloon not under this page, or
  // a blank translation yields no seed.
  const std::optional<scene::RelationRef> flows =
      TRY(snapshot.relation_from(scene::semantics::kFlowsIn, layer));
  if (!flows) return Out();
  const scene::EntityId balloon = flows->value().target;
  const bool below = TRY(placement::under_page(snapshot, page, balloon));
  if (!below) return Out();
  // Each dependency is added before its item is read, so a seed's list covers every read that
  // decided its result. On an early return the list is dropped.
  DependencySet dependencies;
  dependencies.add(dependency::Entity{layer});
  dependencies.add(dependency::Relation{flows->id()});
  dependencies.add(dependency::RelationsFrom{layer, std::string(scene::RelationKind::kFlowsIn)});

  const std::optional<scene::RelationRef> presents =
      TRY(snapshot.relation_from(scene::semantics::kPresents, layer));
  if (!presents) return Out();
  const scene::EntityId line = presents->value().target;
  dependencies.add(dependency::Relation{presents->id()});
  dependencies.add(dependency::Entity{line});
  dependencies.add(component_dependency<scene::Translation>(layer));
  dependencies.add(
      dependency::RelationsFrom{line, std::string(scene::RelationKind::kRecognizedFrom)});

  const std::optional<scene::Translation> translation =
      TRY(snapshot.component<scene::Translation>(layer));
  if (!translation || drafts::blank(translation->text.value)) return Out();

  // The anchor stays empty when the line has no recognized region or its geometry cannot be read.
  // The caller then uses the balloon's centre.
  std::optional<bubble::Point> anchor;
  const std::optional<scene::RelationRef> recognized =
      TRY(snapshot.relation_from(scene::semantics::kRecognizedFrom, line));
  if (recognized) {
    const scene::EntityId region = recognized->value().target;
    dependencies.add(dependency::Relation{recognized->id()});
    dependencies.add(dependency::Entity{region});
    dependencies.add(component_dependency<scene::Geometry>(region));
    const std::optional<scene::Geometry> geometry = TRY(placement::read_geometry(snapshot, region));
    if (geometry) {
      if (const auto bounds = bubble::geometry_bounds(geometry->points)) {
        // This is the centre of the bounds. For example, x 10, y 20, width 40, height 60 gives
        // (30, 50).
        anchor = bubble::Point{bounds->x + bounds->width / 2, bounds->y + bounds->height / 2};
      }
    }
  }
  return Out(std::in_place, balloon, FlowSeed(layer, std::move(dependencies), anchor));
}

// Whether a balloon's texts flow in now as they did when it was shared out.
bool same_seeds(const BalloonShare& share, const std::vector<FlowSeed>& seeds) {
  // The seeds are compared index by index, so the layers must also flow in the same order.
  // seed_items holds each seed's dependency items from when the share was made.
  if (share.layers.size() != seeds.size()) return false;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (share.layers[i] != seeds[i].layer || share.anchors[i] != seeds[i].anchor ||
        share.seed_items[i] != seeds[i].dependencies.items()) {
      return false;
    }
  }
  return true;
}

scene::Geometry cell_geometry(const bubble::Polygon& cell, const bubble::Frame& frame,
                              const scene::Geometry& region) {
  // Cell points are relative to the frame's top-left before rotation. Each point is moved to the
  // frame centre, rotated by the frame angle and placed on the page. For example, a frame at (100,
  // 50), 200 by 100, at angle 0 turns cell point (0, 0) into dx -100, dy -50 and page point (100,
  // 50).
  const double a = frame.angle * kRadians;
  const double c = std::cos(a), s = std::sin(a);
  const double cx = static_cast<double>(frame.x) + frame.width / 2.0;
  const double cy = static_cast<double>(frame.y) + frame.height / 2.0;
  scene::Geometry out;
  out.origin = region.origin;
  out.points.reserve(cell.size());
  for (const bubble::Point& p : cell) {
    const double dx = p.x - frame.width / 2.0, dy = p.y - frame.height / 2.0;
    out.points.push_back(scene::Point{cx + dx * c - dy * s, cy + dx * s + dy * c});
  }
  return out;
}

}  // namespace

expected<PageSize, Error> page_size(double width, double height) {
  // NaN, infinities, zero and negative sizes are rejected before rounding.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    return tl::make_unexpected(Error::invalid_input("page dimensions must be finite and positive"));
  }
  // Fractions round up, so 100.2 becomes 101. The u32 check comes first so the casts below cannot
  // overflow, and two sides of at most 2^32-1 keep their product within 64 bits.
  const double w = std::ceil(width), h = std::ceil(height);
  if (w > 4294967295.0 || h > 4294967295.0) {
    return tl::make_unexpected(Error::invalid_input("page dimensions exceed u32"));
  }
  const auto iw = static_cast<std::uint64_t>(w), ih = static_cast<std::uint64_t>(h);
  if (iw > kMaxSide || ih > kMaxSide || iw * ih > kMaxPixels) {
    return tl::make_unexpected(
        Error::invalid_input(fmt::format("page surface {}x{} exceeds renderer limits", iw, ih)));
  }
  return PageSize{static_cast<std::uint32_t>(iw), static_cast<std::uint32_t>(ih)};
}

expected<std::optional<scene::EntityId>, Error> text_group(const scene::Snapshot& snapshot,
                                                           const scene::EntityId& page,
                                                           const scene::LanguageTag& language) {
  const scene::PageRef ref = TRY(snapshot.page(page));
  const std::optional<scene::GroupRef> group = TRY(ref.text_group(language));
  // A page without a text group for this language is not an error; it yields none.
  if (!group) return std::optional<scene::EntityId>();
  return std::optional<scene::EntityId>(group->id());
}

expected<std::vector<scene::EntityId>, Error> text_layers(const scene::Snapshot& snapshot,
                                                          const scene::EntityId& group) {
  const std::optional<scene::TextGroup> marker = TRY(snapshot.component<scene::TextGroup>(group));
  // A group without the TextGroup marker is a scene error, not an empty result.
  if (!marker) {
    return tl::make_unexpected(Error(scene::Error::invalid(
        fmt::format("group {} is not a page text group", group.to_string()))));
  }
  std::vector<scene::EntityId> out;
  const scene::ChildRange children = TRY(snapshot.children(group));
  for (const scene::EntityId& child : children) {
    const std::optional<scene::TextLayout> layout =
        TRY(snapshot.component<scene::TextLayout>(child));
    // Only children with a TextLayout count as text layers. They keep child order, which later
    // sets the order of seeds within a balloon.
    if (layout) out.push_back(child);
  }
  return out;
}

expected<PlacementMap, Error> balloon_placements(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 const scene::LanguageTag& language,
                                                 DependencySet& dependencies) {
  // The share table here is thrown away and nothing is reused, so every balloon is computed
  // afresh.
  BalloonShares shares;
  return balloon_placements(snapshot, page, language, &dependencies, shares);
}

expected<PlacementMap, Error> balloon_placements(const scene::Snapshot& snapshot,
                                                 const scene::EntityId& page,
                                                 const scene::LanguageTag& language,
                                                 DependencySet* dependencies,
                                                 BalloonShares& shares, const ShareReuse* reuse) {
  PlacementMap placements;
  const std::optional<scene::EntityId> group = TRY(text_group(snapshot, page, language));
  if (!group) return placements;

  // Keying by balloon id in a sorted map means balloons are handled in id order. Each balloon's
  // seeds keep text-layer order.
  std::map<scene::EntityId, std::vector<FlowSeed>> flows;
  const std::vector<scene::EntityId> layers = TRY(text_layers(snapshot, *group));
  for (const scene::EntityId& layer : layers) {
    std::optional<std::pair<scene::EntityId, FlowSeed>> seed =
        TRY(flow_seed(snapshot, page, layer));
    if (seed) flows[seed->first].push_back(std::move(seed->second));
  }

  for (const auto& [balloon, seeds] : flows) {
    // Reuse needs the balloon's previous share, identical seeds and no touched dependency. The old
    // placements and the same share pointer are then taken over without reading any geometry.
    if (reuse) {
      const auto was = reuse->before.find(balloon);
      if (was != reuse->before.end() && same_seeds(*was->second, seeds) &&
          !reuse->affected.intersects(*was->second->dependencies)) {
        for (const auto& [layer, placement] : was->second->placements)
          placements.insert_or_assign(layer, placement);
        if (dependencies) dependencies->add_all(*was->second->dependencies);
        shares.emplace(balloon, was->second);
        continue;
      }
    }
    const scene::Geometry region = TRY(placement::region_geometry(snapshot, balloon));
    const std::optional<bubble::Frame> frame = bubble::geometry_frame(region.points);
    // A region with no frame places none of its layers, records no share and adds nothing to
    // dependencies.
    if (!frame) continue;
    const bubble::Polygon contour = bubble::contour(region.points, *frame);

    DependencySet shared;
    shared.add(dependency::Entity{balloon});
    shared.add(component_dependency<scene::Geometry>(balloon));
    shared.add(component_dependency<scene::Region>(balloon));
    // Watching the flows-in relations that point at the balloon makes it stale when a layer starts
    // or stops flowing into it.
    shared.add(dependency::RelationsTo{balloon, std::string(scene::RelationKind::kFlowsIn)});
    for (const FlowSeed& seed : seeds)
      shared.add_all(seed.dependencies);
    // The list is frozen once, so every placement of this balloon and its share carry the same
    // list.
    const RenderDependencies list = shared.freeze();

    std::vector<bubble::Polygon> cells;
    // A single layer takes the whole balloon region. With two or more, a layer without an anchor
    // is placed as if it sat at the frame centre.
    if (seeds.size() >= 2) {
      const bubble::Point centre{frame->x + frame->width / 2, frame->y + frame->height / 2};
      std::vector<bubble::Point> anchors;
      anchors.reserve(seeds.size());
      for (const FlowSeed& seed : seeds)
        anchors.push_back(seed.anchor.value_or(centre));
      cells = bubble::flow_cells(*frame, contour, anchors);
    }

    auto share = std::make_shared<BalloonShare>();
    for (const FlowSeed& seed : seeds) {
      share->layers.push_back(seed.layer);
      share->anchors.push_back(seed.anchor);
      share->seed_items.push_back(seed.dependencies.items());
    }
    share->dependencies = list;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // A layer beyond the cells returned falls back to the whole region.
      scene::Geometry geometry =
          i < cells.size() ? cell_geometry(cells[i], *frame, region) : region;
      const std::optional<bubble::Frame> cell_frame =
          bubble::geometry_frame(geometry.points, static_cast<double>(frame->angle));
      if (!cell_frame) continue;
      bubble::Polygon outline = placement::frame_outline(geometry.points, *cell_frame);
      ResolvedPlacement made(std::move(geometry), *cell_frame, std::move(outline), list);
      share->placements.emplace_back(seeds[i].layer, made);
      placements.insert_or_assign(seeds[i].layer, std::move(made));
    }
    // dependencies is optional. When it is given, it receives the balloon's whole list, as on the
    // reuse path.
    if (dependencies) dependencies->add_all(*list);
    shares.emplace(balloon, std::move(share));
  }
  return placements;
}

}  // namespace tovana::renderer::compilation
