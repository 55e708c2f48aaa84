#pragma once
// One revision of a project's scene, as a value that copies in constant time.
//
// A State holds the pages in reading order, each page a tree of entities, the component records
// of the project, of every entity and of every relation, and the relations between entities.
// Copying a State copies a handful of reference-counted handles: five persistent maps (pages,
// the page of every entity, relations, and the outgoing and incoming relation lists of each
// entity), the page order and the project's components. Every write is copy on write: a map
// copies only the path to the entry it changes, and a shared object (the page order, the project
// components, one page, one relation, one endpoint list) is copied on its first write while
// another State still refers to it. The unit of copying for a page is the whole PageState; the
// other pages stay shared. A copy taken before a change never sees it.
//
// The operations that change a State keep its structural invariants (one place for every entity,
// parents and children that agree, indexes in step with the nodes, relation lists in step with
// the relations, sorted component lists) and nothing more: the schema-level rules (page markers,
// entity origins, depth, the component and relation schemas) are checked by validate(). Every
// change checks all its preconditions before it touches anything, so a failed change leaves the
// State as it was. The changes take ids by value: an id read from the State itself (a page's own
// id, a relation's endpoint, an entry of an endpoint list) lives in memory that the change may
// free or move, as growing a page's slot map does.
//
// Version counters serve change detection: page_order_version rises with every insertion,
// removal and move of a page, a page's version with every change of its entities, their
// components and the relations that touch them. Rebasing an edit onto a newer State treats a
// counter that moved as a conflict.
//
// Each page also keeps its record of the last checkpoint written since it changed and the list of
// the blobs it references (checkpoint_cache.hpp), so that the checkpoint and the referenced blobs
// of a later State that still shares the page reuse them; every change of the page drops them.
//
// A State has no lock. Different copies may be read and changed on different threads; one State
// value is changed by one thread at a time and not read meanwhile. References returned by the
// lookups point into the State they were asked of and stay valid until it is next changed.

#include "scene/checkpoint_cache.hpp"
#include "scene/component.hpp"
#include "scene/component_list.hpp"
#include "scene/components/structure.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/persistent_map.hpp"
#include "scene/slot_map.hpp"
#include "storage/ids.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovana::scene {

struct StoredState;

// A node's key inside its page. Keys are local: an entity moved to another page gets a new key
// there and keeps its EntityId.
using LocalEntityKey = SlotKey;

struct EntityNode {
  std::vector<LocalEntityKey> children;
  EntityId id;
  // Absent only for the page root.
  std::optional<LocalEntityKey> parent;
  ComponentList components;

  const ComponentRecord* component(std::string_view key) const { return components.find(key); }
};

// An entity cut out of one page to be attached to another: its id, its components and its
// parent's id (absent for the top of the subtree).
struct DetachedEntity {
  EntityId id;
  ComponentList components;
  std::optional<EntityId> parent;
};

// A subtree in pre-order: its top first, every entity before its descendants, siblings in order.
using DetachedSubtree = std::vector<DetachedEntity>;

// One page's tree: the nodes in a dense slot map, the root, an index from id to key and, per
// component key, the entities that carry it.
class PageState {
 public:
  LocalEntityKey root() const { return root_; }
  const EntityId& id() const { return node(root_).id; }
  std::uint64_t version() const { return version_; }
  std::size_t entity_count() const { return entities_.size(); }

  // The node of a live key; a key that is not live in this page is a program fault.
  const EntityNode& node(LocalEntityKey key) const { return entities_[key]; }
  std::optional<LocalEntityKey> key_of(const EntityId& id) const;
  bool contains(const EntityId& id) const { return index_.count(id) != 0; }

  // EntityNotFound when the page does not hold the entity.
  Result<const EntityNode*> entity(const EntityId& id) const;
  // The entity followed by all its descendants, in pre-order.
  Result<std::vector<EntityId>> descendants(const EntityId& id) const;
  // Every entity of the page in pre-order from the root.
  std::vector<EntityId> ordered_ids() const;
  // The entities carrying `key`, in pre-order; empty when none does.
  std::vector<EntityId> entities_with(std::string_view key) const;

  // The two changes below are made on a page handed out by State::page_mut, and keep that State's
  // entity-to-page index in step with the page.

  // Cuts the entity and its subtree out of this page (not the root: "a page root cannot move into
  // another page") and raises the page version.
  Result<DetachedSubtree> detach_subtree(EntityId entity);
  // Inserts a subtree under `new_parent` at `position`. The whole list is checked before the page
  // changes: "entity move position is out of range", "invalid detached subtree" (empty, or an id
  // the State already holds on any page), "detached subtree has multiple roots", "detached subtree
  // is not in preorder"; the first failing item decides. Raises the page version.
  Status attach_subtree(EntityId new_parent, std::size_t position, DetachedSubtree subtree);

 private:
  friend class State;

  PageState() = default;

  // Keys in pre-order starting at `start`, with an explicit stack.
  std::vector<LocalEntityKey> preorder(LocalEntityKey start) const;
  LocalEntityKey add_node(EntityNode node);
  void index_components(LocalEntityKey key, const ComponentList& components);
  // Drops the node from the per-component sets, removing sets that become empty.
  void unindex_entity(LocalEntityKey key);
  void unindex_component(LocalEntityKey key, const std::string& component);
  EntityNode remove_node(LocalEntityKey key);
  // Drops what was kept from this page's last commit: the page is about to change.
  void forget_kept();

  SlotMap<EntityNode> entities_;
  LocalEntityKey root_;
  std::unordered_map<EntityId, LocalEntityKey> index_;
  std::unordered_map<std::string, std::unordered_set<LocalEntityKey, SlotKeyHash>> by_component_;
  std::uint64_t version_ = 0;
  // This page's record in the last checkpoint written since it changed.
  CheckpointCache checkpoint_;
  // The blobs this page referenced when they were last asked for since it changed.
  BlobListCache blobs_;
  // The entity-to-page index of the State that last handed this page out for writing. A page is
  // written only through a State that holds it alone, and that State sets this every time it
  // hands the page out, so a copy made for another State never writes through an old one.
  PersistentMap<EntityId, EntityId>* entity_pages_ = nullptr;
};

struct RelationState {
  Relation relation;
  ComponentList components;
};

class State;
class SceneLayout;
// The scene bytes of a State and back (scene/checkpoint.hpp).
std::vector<std::uint8_t> encode_scene(const State& state);
Result<State> decode_scene(const ProjectId& project, storage::Revision revision,
                           std::span<const std::uint8_t> bytes);

class State {
 public:
  using PageMap = PersistentMap<EntityId, std::shared_ptr<PageState>>;
  using RelationMap = PersistentMap<RelationId, std::shared_ptr<RelationState>>;
  using EndpointMap = PersistentMap<EntityId, std::shared_ptr<std::vector<RelationId>>>;

  // No pages, relations or project components; revision 0 and page-order version 0.
  static State empty(const ProjectId& project);

  const ProjectId& project() const { return project_; }
  storage::Revision revision() const { return revision_; }
  // The scene session gives the State of a commit the base revision plus 1.
  void set_revision(storage::Revision revision) { revision_ = revision; }
  const std::vector<EntityId>& page_order() const { return *page_order_; }
  std::uint64_t page_order_version() const { return page_order_version_; }
  const ComponentList& project_components() const { return *project_components_; }

  // ---- Reads ----

  bool contains_entity(const EntityId& id) const { return entity_pages_.contains(id); }
  Result<EntityId> page_for(const EntityId& entity) const;
  Result<const PageState*> page(const EntityId& page) const;
  // The page made private to this State, for the changes below and the checkpoint reader. Its
  // subtree changes write this State's entity-to-page index, so the page is for use while this
  // State stays where it is: after a move, ask the State where it went.
  Result<PageState*> page_mut(EntityId page);
  Result<const PageState*> page_containing(const EntityId& entity) const;
  Result<const EntityNode*> entity(const EntityId& entity) const;
  // The entity's record under `key`, or null.
  Result<const ComponentRecord*> component(const EntityId& entity, std::string_view key) const;
  const ComponentRecord* project_component(std::string_view key) const;
  Result<const ComponentRecord*> relation_component(const RelationId& relation,
                                                    std::string_view key) const;
  // The parent's id (none for a page root) and the position among its siblings (for a page root,
  // in the page order).
  Result<std::pair<std::optional<EntityId>, std::size_t>> parent_and_position(
      const EntityId& entity) const;
  Result<std::vector<EntityId>> child_ids(const EntityId& entity) const;

  std::size_t relation_count() const { return relations_.size(); }
  // The relation, or null.
  const RelationState* relation(const RelationId& id) const;
  // Calls f(id, relation_state) for every relation, in unspecified order.
  template <class F>
  void for_each_relation(F&& f) const {
    relations_.for_each([&](const RelationId& id, const std::shared_ptr<RelationState>& r) {
      f(id, static_cast<const RelationState&>(*r));
    });
  }
  // The relations of which the entity is the source (or target), ascending; empty when none.
  std::span<const RelationId> outgoing_relations(const EntityId& entity) const;
  std::span<const RelationId> incoming_relations(const EntityId& entity) const;

  // Every blob referenced by a record of the project, an entity or a relation, ascending and
  // each once: the list stored beside the scene in the slot file.
  std::vector<storage::BlobId> referenced_blobs() const;

  // ---- Validation ----

  // The whole State against the rules its changes do not keep, returning the first failure: the
  // project's components, then every page in page order (page marker, then per entity in
  // pre-order its origin, no nested page marker, its components and its schema rules, then the
  // depth of at most 256 levels counting the root), then every relation.
  Status validate() const;
  // The page rules of validate() for the named pages only (pages no longer in the State are
  // skipped). Committing an edit runs it on the pages the edit touched, so that every State that
  // can be saved also passes validate() when it is opened again.
  Status validate_pages(std::span<const EntityId> pages) const;

  // ---- Changes ----

  // Fails with "invalid page insertion" when the id is already any entity of the State or the
  // position exceeds the page count.
  Status insert_page(EntityId page, std::size_t position, ComponentList components);
  // Only a page holding nothing but its root; its relations are not looked at.
  Result<std::shared_ptr<const PageState>> remove_page(EntityId page);
  // The position counts the order with the page taken out ("page move position is out of
  // range" beyond the last page).
  Status move_page(EntityId page, std::size_t position);
  Status insert_entity(EntityId page, EntityId entity, EntityId parent, std::size_t position,
                       ComponentList components);
  // Only a non-root entity without children; its relations are not looked at.
  Result<EntityNode> remove_leaf(EntityId entity);
  // Moves the entity with its subtree under `new_parent`, inside its page or into another page
  // (where the moved entities keep ids and components and get new keys). The position counts
  // the children with the entity taken out.
  Status move_entity(EntityId entity, EntityId new_parent, std::size_t position);

  Status insert_relation(RelationId id, Relation relation);
  Result<RelationState> remove_relation(RelationId id);
  // Replaces kind, origin and endpoints, keeping the components; returns the previous value. The
  // new endpoints are not checked here (validate() reports a missing one). The pages of the old
  // and of the new endpoints are raised.
  Result<Relation> set_relation_value(RelationId id, Relation relation);

  // The removals below take the key as a view, which may point into the list it is removed from:
  // they are done with it before they release the entry.
  Result<std::optional<ComponentRecord>> set_entity_component(EntityId entity, ComponentKey key,
                                                              ComponentRecord record);
  Result<std::optional<ComponentRecord>> remove_entity_component(EntityId entity,
                                                                 std::string_view key);
  std::optional<ComponentRecord> set_project_component(ComponentKey key, ComponentRecord record);
  std::optional<ComponentRecord> remove_project_component(std::string_view key);
  Result<std::optional<ComponentRecord>> set_relation_component(RelationId relation,
                                                                ComponentKey key,
                                                                ComponentRecord record);
  Result<std::optional<ComponentRecord>> remove_relation_component(RelationId relation,
                                                                   std::string_view key);

  // ---- Comparison ----

  // None when the two States hold the same project, page order, project components, pages with
  // the same trees and components, and relations with the same values and components, and their
  // indexes agree (the entity-to-page index, each page's id index and component index, the
  // outgoing and incoming relation lists); otherwise a short description of the first difference
  // found. The revision and the version counters are not compared, nor the slot keys.
  std::optional<std::string> content_difference(const State& other) const;
  bool same_content(const State& other) const { return !content_difference(other).has_value(); }

  // ---- Checkpoint (scene/checkpoint.hpp) ----

  StoredState to_checkpoint() const;
  // How many pages have no kept checkpoint record: what the next checkpoint must encode anew
  // rather than copy.
  std::size_t pages_to_encode() const;
  // Replays the checkpoint through the changes above, puts the stored counters back and
  // validates the result.
  static Result<State> from_checkpoint(const ProjectId& project, storage::Revision revision,
                                       StoredState stored);

 private:
  friend class SceneLayout;
  friend std::vector<std::uint8_t> encode_scene(const State& state);
  friend Result<State> decode_scene(const ProjectId& project, storage::Revision revision,
                                    std::span<const std::uint8_t> bytes);
  // The page's checkpoint record: the bytes kept from the last checkpoint since it changed, or
  // encoded now and kept (checkpoint.cpp).
  static const std::vector<std::uint8_t>& checkpoint_page(const PageState& page);
  // The blobs the page's components reference, ascending: kept ones or gathered now and kept.
  static const std::vector<storage::BlobId>& page_blobs(const PageState& page);
  // The State of a checkpoint as encode_scene writes it, built without the stored records and
  // before validation; none for anything else, which from_checkpoint then reads (checkpoint.cpp).
  static std::optional<State> build_from_checkpoint(const ProjectId& project,
                                                    storage::Revision revision,
                                                    std::span<const std::uint8_t> bytes);

  explicit State(const ProjectId& project);

  PageState& page_mut_unchecked(const EntityId& page);
  RelationState& relation_mut_unchecked(const RelationId& id);
  // Raises by 1, once each, the pages holding the endpoints of each given relation value.
  void bump_incident_pages(std::initializer_list<const Relation*> relations);
  Status validate_page(const EntityId& page, const ReferenceContext& context) const;

  ProjectId project_;
  storage::Revision revision_;
  std::shared_ptr<std::vector<EntityId>> page_order_;
  std::uint64_t page_order_version_ = 0;
  PageMap pages_;
  PersistentMap<EntityId, EntityId> entity_pages_;
  RelationMap relations_;
  EndpointMap outgoing_relations_;
  EndpointMap incoming_relations_;
  std::shared_ptr<ComponentList> project_components_;
};

}  // namespace tovana::scene
