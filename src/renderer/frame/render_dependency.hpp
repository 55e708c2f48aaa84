#pragma once
// What a rendered layer was made from: the scene items the traversal read while it drafted the
// layer. The incremental update compares them with a commit's change to find the layers that must
// be drafted again.
//
// A dependency list is a set: sorted by variant (in declaration order) and then by the data, free
// of repeats, and shared once made (make_dependencies).
#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "scene/id.hpp"
#include "storage/ids.hpp"

namespace tovana::renderer {

namespace dependency {
// An entity whose existence matters.
struct Entity {
  scene::EntityId id;
  friend auto operator<=>(const Entity&, const Entity&) = default;
};
// The list of an entity's children.
struct Children {
  scene::EntityId id;
  friend auto operator<=>(const Children&, const Children&) = default;
};
// One component of an entity, present or absent.
struct Component {
  scene::EntityId id;
  std::string key;
  friend auto operator<=>(const Component&, const Component&) = default;
};
// One relation that was followed.
struct Relation {
  scene::RelationId id;
  friend auto operator<=>(const Relation&, const Relation&) = default;
};
// The relations of one kind leaving an entity.
struct RelationsFrom {
  scene::EntityId id;
  std::string kind;
  friend auto operator<=>(const RelationsFrom&, const RelationsFrom&) = default;
};
// The relations of one kind arriving at an entity.
struct RelationsTo {
  scene::EntityId id;
  std::string kind;
  friend auto operator<=>(const RelationsTo&, const RelationsTo&) = default;
};
// The bytes of an image blob.
struct Blob {
  storage::BlobId id;
  friend auto operator<=>(const Blob&, const Blob&) = default;
};
// A font family a text may be set in.
struct Family {
  std::string name;
  friend auto operator<=>(const Family&, const Family&) = default;
};
}  // namespace dependency

// Variant indexes are the order above, Entity 0 through Family 7; they are the first sort key.
using RenderDependency =
    std::variant<dependency::Entity, dependency::Children, dependency::Component,
                 dependency::Relation, dependency::RelationsFrom, dependency::RelationsTo,
                 dependency::Blob, dependency::Family>;

using RenderDependencies = std::shared_ptr<const std::vector<RenderDependency>>;
using DependencyList = RenderDependencies;

// Sorts and removes repeats, then shares the list.
RenderDependencies make_dependencies(std::vector<RenderDependency> items);

// Gathers dependencies in any order while a draft is made; freeze() makes the shared set.
class DependencySet {
 public:
  void add(RenderDependency dependency) { items_.push_back(std::move(dependency)); }
  void add_all(const std::vector<RenderDependency>& items) {
    items_.insert(items_.end(), items.begin(), items.end());
  }
  // Another set's items as gathered: the union freezes the same as adding its frozen list.
  void add_all(const DependencySet& other) { add_all(other.items_); }
  bool empty() const { return items_.empty(); }
  // Orders the gathered items through pointers, so that only the distinct ones are copied.
  DependencyList freeze() const;
  // The items as gathered, unordered and with repeats: enough to ask whether a change touches
  // any, without the cost of ordering them.
  const std::vector<RenderDependency>& items() const { return items_; }
  std::vector<RenderDependency> take_items() && { return std::move(items_); }

 private:
  std::vector<RenderDependency> items_;
};

// The Component dependency of T on an entity (T::kKey).
template <class T>
RenderDependency component_dependency(const scene::EntityId& id) {
  return dependency::Component{id, std::string(T::kKey)};
}

}  // namespace tovana::renderer
