// The project-sized scene the scene benchmarks share: 300 pages, each a few groups of layers with
// an outline, a visibility and an origin, 60 entities a page counting the page itself.
#pragma once

#include "scene/codec.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/state.hpp"
#include "storage/ids.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace tovana::scene::bench {

inline constexpr std::size_t kPages = 300;
inline constexpr std::size_t kEntitiesPerPage = 60;

template <class T>
ComponentRecord rec(const T& value) {
  return codec::encode(value, ReferenceContext::accept_all()).value();
}
inline ComponentKey key(std::string_view text) {
  return ComponentKey::create(text).value();
}

struct Project {
  State state;
  std::vector<EntityId> pages;
  // Every entity below the pages, in the order it was added (page by page).
  std::vector<EntityId> entities;
};

// The records repeat from entity to entity, or, with `distinct_outlines`, every outline is another
// (fewer equal records for the checkpoint to share).
inline Project build_project(const storage::DocumentId& document, bool distinct_outlines = false) {
  Project p{State::empty(ProjectId(document)), {}, {}};
  const ComponentRecord origin = rec(EntityOrigin{Origin::user()});
  const ComponentRecord marker = rec(Page{"1", 1600, 2400});
  const ComponentRecord outline = rec(Geometry::rectangle(10, 20, 300, 400));
  const ComponentRecord shown = rec(Visibility{});
  for (std::size_t i = 0; i < kPages; ++i) {
    const EntityId page = EntityId::create();
    ComponentList root;
    root.put(key(Page::kKey), marker);
    root.put(key(EntityOrigin::kKey), origin);
    if (!p.state.insert_page(page, i, std::move(root))) std::abort();
    p.pages.push_back(page);
    EntityId parent = page;
    for (std::size_t j = 1; j < kEntitiesPerPage; ++j) {
      const EntityId entity = EntityId::create();
      ComponentList components;
      components.put(key(EntityOrigin::kKey), origin);
      components.put(key(Geometry::kKey),
                     distinct_outlines ? rec(Geometry::rectangle(static_cast<double>(j),
                                                                 static_cast<double>(i), 300, 400))
                                       : outline);
      components.put(key(Visibility::kKey), shown);
      if (j % 10 == 1) parent = page;
      const std::size_t end = p.state.child_ids(parent).value().size();
      if (!p.state.insert_entity(page, entity, parent, end, std::move(components))) std::abort();
      if (j % 10 == 1) parent = entity;
      p.entities.push_back(entity);
    }
  }
  if (!p.state.validate()) std::abort();
  return p;
}

}  // namespace tovana::scene::bench
