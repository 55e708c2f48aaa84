/*
 * Gives tests a small scene to build pages in. PageFixture inserts one 800 by 1200 page when
 * constructed, and its helpers add child entities with ids from 100 upwards and relations with ids
 * from 1 upwards. balloon and text_region add regions with rectangle geometry, and group finds or
 * creates the text group for a language. text adds a line and a text layer in that group, tied by
 * a presents relation, plus a recognized-from relation when a source is given. take snapshots a
 * copy of the state at a chosen revision, and the dep helpers spell expected dependency lists.
 */
#pragma once
// Small comic pages built directly on a scene State: balloon regions, the lines read from them,
// the text group of one edition and its text layers, tied together by the relations the renderer
// follows.

#include "renderer/frame/dependency_debug.hpp"
#include "renderer/frame/render_dependency.hpp"
#include "scene/components/analysis.hpp"
#include "scene/components/groups.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/tests/snapshot/fixture.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tovana::renderer::dependency {

// Found through the variant's alternatives, which live here.
inline void PrintTo(const RenderDependency& dependency, std::ostream* out) {
  *out << debug_string(dependency);
}

}  // namespace tovana::renderer::dependency

// Short spellings of dependencies for expected lists.
namespace tovana::renderer::testing::dep {

// Each helper here builds one alternative of RenderDependency; those that take a name copy the
// string_view into an owned std::string, so the dependency never points into the caller's storage.
inline RenderDependency entity(const scene::EntityId& id) {
  return dependency::Entity{id};
}
inline RenderDependency children(const scene::EntityId& id) {
  return dependency::Children{id};
}
inline RenderDependency component(const scene::EntityId& id, std::string_view key) {
  return dependency::Component{id, std::string(key)};
}
inline RenderDependency relation(const scene::RelationId& id) {
  return dependency::Relation{id};
}
inline RenderDependency relations_from(const scene::EntityId& id, std::string_view kind) {
  return dependency::RelationsFrom{id, std::string(kind)};
}
inline RenderDependency relations_to(const scene::EntityId& id, std::string_view kind) {
  return dependency::RelationsTo{id, std::string(kind)};
}
inline RenderDependency blob(const storage::BlobId& id) {
  return dependency::Blob{id};
}
inline RenderDependency family(std::string_view name) {
  return dependency::Family{std::string(name)};
}

// The lists spelt out, so that a failing comparison shows what differs.
inline std::vector<std::string> spelt(const std::vector<RenderDependency>& list) {
  // Keeps the order of the list, so a difference in order also shows in the comparison.
  std::vector<std::string> out;
  for (const RenderDependency& d : list)
    out.push_back(debug_string(d));
  return out;
}

}  // namespace tovana::renderer::testing::dep

namespace tovana::renderer::testing {

using scene::testing::eid;
using scene::testing::rid;

class PageFixture : public scene::testing::SnapshotFixture {
 protected:
  using Pairs = std::vector<std::pair<std::string_view, scene::ComponentRecord>>;

  // Puts an EntityOrigin component ahead of the given pairs, so every entity made through add
  // carries one.
  static scene::ComponentList components(const Pairs& pairs) {
    scene::ComponentList out;
    out.put(scene::testing::key(scene::EntityOrigin::kKey), scene::testing::origin());
    for (const auto& [k, r] : pairs)
      out.put(scene::testing::key(k), r);
    return out;
  }

  PageFixture() {
    scene::ComponentList page;
    page.put(scene::testing::key(scene::Page::kKey),
             scene::testing::rec(scene::Page{"1", page_width_, page_height_}));
    page.put(scene::testing::key(scene::EntityOrigin::kKey), scene::testing::origin());
    // A failed insertion marks the test as failed but does not stop the constructor.
    EXPECT_TRUE(scene_.state.insert_page(page_, 0, std::move(page)).has_value());
  }

  scene::EntityId add(const scene::EntityId& parent, const Pairs& pairs) {
    // Ids follow call order: the first entity added is eid(100) and the next is eid(101), while
    // the page itself is eid(1).
    const scene::EntityId id = eid(next_id_++);
    scene_.add(parent, id, components(pairs));
    return id;
  }
  scene::RelationId relate(std::string_view kind, const scene::EntityId& from,
                           const scene::EntityId& to) {
    // Relation ids count up from rid(1) in call order.
    const scene::RelationId id = rid(next_relation_++);
    scene_.relate(id, scene::testing::relation(kind, from, to));
    return id;
  }

  static scene::ComponentRecord rect(double x, double y, double w, double h) {
    return scene::testing::rec(scene::Geometry::rectangle(x, y, w, h));
  }

  // A balloon region on the page.
  scene::EntityId balloon(double x, double y, double w, double h) {
    return add(page_,
               {{scene::Region::kKey, scene::testing::region(scene::semantics::kBubbleRegion)},
                {scene::Geometry::kKey, rect(x, y, w, h)}});
  }
  scene::EntityId text_region(double x, double y, double w, double h) {
    return add(page_, {{scene::Region::kKey, scene::testing::region(scene::semantics::kTextRegion)},
                       {scene::Geometry::kKey, rect(x, y, w, h)}});
  }
  // The edition's text group, made on first use.
  scene::EntityId group(std::string_view language = "en") {
    // Linear search by language tag; a match returns early, so each language gets at most one
    // group.
    for (const auto& [tag, id] : groups_) {
      if (tag == language) return id;
    }
    const scene::EntityId id =
        add(page_, {{scene::Group::kKey, scene::testing::group()},
                    {scene::TextGroup::kKey, scene::testing::text_group(language)}});
    groups_.emplace_back(std::string(language), id);
    return id;
  }
  static scene::ComponentRecord translation(std::string text) {
    return scene::testing::rec(
        scene::Translation{{std::move(text), scene::Origin::user()}, std::nullopt});
  }
  static scene::ComponentRecord layout(
      scene::TextLayoutKind kind = scene::TextLayoutKind::Paragraph,
      std::optional<float> angle = std::nullopt) {
    return scene::testing::rec(scene::TextLayout{scene::Origin::user(), kind, angle});
  }

  struct TextLayer {
    scene::EntityId layer;
    scene::EntityId line;
  };
  // A text layer presenting a new line (read from `read_from` when given), with `extra`
  // components.
  TextLayer text(std::string translation_text, Pairs extra = {},
                 std::optional<scene::EntityId> read_from = std::nullopt,
                 std::string_view language = "en") {
    const scene::EntityId line =
        add(page_, {{scene::TextContent::kKey, scene::testing::text_content()},
                    {scene::SourceText::kKey, scene::testing::source_text()}});
    // Defaults are a paragraph layout with no angle, plus the given translation text.
    Pairs pairs{{scene::TextLayout::kKey, layout()},
                {scene::Translation::kKey, translation(std::move(translation_text))}};
    // Each extra pair replaces any pair with the same key, so extra can override the default
    // layout or translation; the replacement goes to the end of the list.
    for (auto& p : extra) {
      std::erase_if(pairs, [&](const auto& q) { return q.first == p.first; });
      pairs.push_back(std::move(p));
    }
    // group(language) runs before add, so on a fresh fixture the line is eid(100), the group
    // eid(101) and the layer eid(102).
    const scene::EntityId layer = add(group(language), pairs);
    // The layer presents the line; when read_from is given, the line is also recognized from that
    // entity.
    relate(scene::RelationKind::kPresents, layer, line);
    if (read_from) relate(scene::RelationKind::kRecognizedFrom, line, *read_from);
    return {layer, line};
  }

  scene::Snapshot take(std::uint64_t revision = 1) {
    // Works on a copy, so snapshots at different revisions leave scene_ unchanged and the test can
    // keep adding entities afterwards.
    scene::State copy = scene_.state;
    copy.set_revision(storage::Revision(revision));
    return snapshot(std::move(copy));
  }

  // The constructor body reads these dimensions, and it runs after these initialisers, so changing
  // them here changes the page's size.
  double page_width_ = 800;
  double page_height_ = 1200;
  scene::EntityId page_ = eid(1);
  std::uint32_t next_id_ = 100;
  std::uint32_t next_relation_ = 1;
  // Pairs each language tag with its group entity, in order of creation.
  std::vector<std::pair<std::string, scene::EntityId>> groups_;
  scene::testing::Scene scene_;
};

}  // namespace tovana::renderer::testing
