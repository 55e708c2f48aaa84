#pragma once
// The scene items a rendered layer was made from. Compiling records them while it reads the
// snapshot; an incremental update tests them against what a commit changed, and a layer whose
// items are untouched keeps its node.
//
// Lists are sets: sorted by variant (in the order below) and then by their data, without
// duplicates, and shared once made.

#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <compare>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovana::renderer {

class RenderDependency {
 public:
  // An entity whose existence matters.
  struct Entity {
    scene::EntityId entity;
    friend auto operator<=>(const Entity&, const Entity&) = default;
  };
  // The list of children of an entity.
  struct Children {
    scene::EntityId entity;
    friend auto operator<=>(const Children&, const Children&) = default;
  };
  // One component of an entity, present or absent.
  struct Component {
    scene::EntityId entity;
    std::string key;
    friend auto operator<=>(const Component&, const Component&) = default;
  };
  // One relation that was followed.
  struct Relation {
    scene::RelationId relation;
    friend auto operator<=>(const Relation&, const Relation&) = default;
  };
  // The relations of one kind leaving an entity.
  struct RelationsFrom {
    scene::EntityId entity;
    std::string kind;
    friend auto operator<=>(const RelationsFrom&, const RelationsFrom&) = default;
  };
  // The relations of one kind arriving at an entity.
  struct RelationsTo {
    scene::EntityId entity;
    std::string kind;
    friend auto operator<=>(const RelationsTo&, const RelationsTo&) = default;
  };
  // The bytes of an image blob; content-addressed, so they never change in place.
  struct Blob {
    storage::BlobId blob;
    friend auto operator<=>(const Blob&, const Blob&) = default;
  };
  // A font family a text may be set in; fonts are not scene data.
  struct Family {
    std::string family;
    friend auto operator<=>(const Family&, const Family&) = default;
  };
  using Variant =
      std::variant<Entity, Children, Component, Relation, RelationsFrom, RelationsTo, Blob, Family>;

  template <class T>
  requires std::is_constructible_v<Variant, T>
  RenderDependency(T value) : v_(std::move(value)) {}  // NOLINT: each variant is a dependency

  static RenderDependency entity(const scene::EntityId& id) { return Entity{id}; }
  static RenderDependency children(const scene::EntityId& id) { return Children{id}; }
  static RenderDependency component(const scene::EntityId& id, std::string_view key) {
    return Component{id, std::string(key)};
  }
  static RenderDependency relation(const scene::RelationId& id) { return Relation{id}; }
  static RenderDependency relations_from(const scene::EntityId& id, std::string_view kind) {
    return RelationsFrom{id, std::string(kind)};
  }
  static RenderDependency relations_to(const scene::EntityId& id, std::string_view kind) {
    return RelationsTo{id, std::string(kind)};
  }
  static RenderDependency blob(const storage::BlobId& id) { return Blob{id}; }
  static RenderDependency family(std::string_view name) { return Family{std::string(name)}; }

  const Variant& value() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // "Entity(<id>)", "Component(<id>, <key>)" and so on, for tests and logs.
  std::string debug_string() const;

  friend auto operator<=>(const RenderDependency&, const RenderDependency&) = default;
  friend bool operator==(const RenderDependency&, const RenderDependency&) = default;

 private:
  Variant v_;
};

// A frozen, shared dependency list.
using DependencyList = std::shared_ptr<const std::vector<RenderDependency>>;

// Collects dependencies while a draft is made.
class DependencySet {
 public:
  void add(RenderDependency dependency) { items_.insert(std::move(dependency)); }
  void add_all(const DependencySet& other) { items_.insert(other.items_.begin(), other.items_.end()); }
  void add_all(const std::vector<RenderDependency>& list) { items_.insert(list.begin(), list.end()); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The sorted list, shared.
  DependencyList freeze() const {
    return std::make_shared<const std::vector<RenderDependency>>(items_.begin(), items_.end());
  }

 private:
  std::set<RenderDependency> items_;
};

// The dependency on one component type of an entity.
template <class T>
RenderDependency component_dependency(const scene::EntityId& entity) {
  return RenderDependency::component(entity, T::kKey);
}

}  // namespace tovana::renderer
