/*
 * Builds small pipeline test scenes by writing records straight into the fixture's State and then
 * viewing that State as a Snapshot. Region component lists pair a region record of a given kind
 * and origin with optional geometry. `box` supplies rectangle outlines for that geometry. The
 * fixture adds mask regions under a parent and sets project or entity components.
 */
#pragma once
// Small scenes for the pipeline's tests: pages with mask and text regions, linked text, and
// project records, built straight into a State and viewed through a Snapshot.

#include "scene/tests/snapshot/fixture.hpp"

#include "scene/components/analysis.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"

#include <string_view>
#include <vector>

namespace tovana::pipeline::testing {

using scene::EntityId;
using scene::testing::eid;
using scene::testing::rec;

// The kind goes through RegionKind::create and value(), so a kind it rejects ends the test with an
// exception. Geometry is added only when points are given. It is always marked user-made, whatever
// origin the region gets.
inline scene::ComponentList region_components(std::string_view kind, scene::Origin origin,
                                              std::vector<scene::Point> points) {
  scene::ComponentList out = scene::testing::plain();
  out.put(scene::testing::key(scene::Region::kKey),
          rec(scene::Region{origin, scene::RegionKind::create(kind).value(), std::nullopt}));
  if (!points.empty()) {
    out.put(scene::testing::key(scene::Geometry::kKey),
            rec(scene::Geometry{scene::Origin::user(), std::move(points)}));
  }
  return out;
}

inline std::vector<scene::Point> box(double x0, double y0, double x1, double y1) {
  // Four corners, one per pair of edges: box(0, 0, 10, 5) gives (0,0), (10,0), (10,5), (0,5).
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

class SceneFixture : public scene::testing::SnapshotFixture {
 protected:
  const EntityId& add_mask(const EntityId& parent, const EntityId& id, double x0, double y0,
                           double x1, double y1) {
    return scene_.add(
        parent, id,
        region_components(scene::RegionKind::kMask, scene::Origin::user(), box(x0, y0, x1, y1)));
  }
  template <class T>
  void set_project(const T& value) {
    scene_.state.set_project_component(scene::testing::key(T::kKey), rec(value));
  }
  template <class T>
  void set(const EntityId& entity, const T& value) {
    auto done = scene_.state.set_entity_component(entity, scene::testing::key(T::kKey), rec(value));
    // ASSERT_TRUE in a void helper returns only from this helper, so the calling test keeps
    // running after a rejected component.
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  scene::Snapshot snap() { return snapshot(scene_.state); }

  scene::testing::Scene scene_;
};

}  // namespace tovana::pipeline::testing
