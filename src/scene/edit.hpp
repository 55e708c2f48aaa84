#pragma once
// An Edit is the one way to change a project's scene: a private working copy of one snapshot's
// State that every operation changes at once, together with what the change will be recorded as.
//
//   Edit edit = snapshot.edit();                      // a user edit
//   Edit stage = snapshot.edit_as(generation);        // a pipeline edit, stamped with its producer
//   EntityId page = TRY(edit.add_page(Page{"1", 800, 1200}, Position::Last{}));
//   TRY(edit.set_asset(page, source_role, std::move(image)));
//   Patch patch = TRY(std::move(edit).finish());
//
// Each operation appends the compare-and-set operations that reproduce its change on another
// State, and records observations of the base snapshot on which its result depends, so that a
// rebase onto a newer revision fails where the scene moved on underneath the change. finish()
// checks what the edit touched against the schema and the rules a project is opened with, and
// turns the edit into a Patch.
//
// A failed operation leaves the working state and the recorded operations as they were, with two
// exceptions: observations recorded (and new blobs added) before the failure stay, and a removal
// cascade keeps the steps it completed. The edit stays usable after a failure; dropping it
// discards everything it recorded.
//
// Ownership: a user edit may change anything; a pipeline edit may not replace or remove what the
// user or another producer made (validate_origin_removal has the rules), and everything it creates
// carries its producer's Generation.
//
// An edit is a plain value owned by one caller and changed by one thread at a time. Starting one
// costs reference counts: the working state shares everything with the snapshot until it is
// changed. Any number of edits over one snapshot may run on different threads.

#include "scene/codec.hpp"
#include "scene/component.hpp"
#include "scene/component_owner.hpp"
#include "scene/components/assets.hpp"
#include "scene/components/layers.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/spatial.hpp"
#include "scene/components/structure.hpp"
#include "scene/components/text.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "scene/observation.hpp"
#include "scene/operation.hpp"
#include "scene/patch.hpp"
#include "scene/position.hpp"
#include "scene/snapshot.hpp"
#include "scene/state.hpp"
#include "storage/blobs.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovana::scene {

// How an analysis region added by the document helpers is meant: a text region, or a mask.
enum class RegionForm { Text, Mask };

class Edit {
 public:
  // Starts over `base` (kept as the edit's base); a user edit without a producer.
  Edit(Snapshot base, std::optional<Generation> producer);

  Edit(Edit&&) = default;
  Edit& operator=(Edit&&) = default;
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

  // ---- What the edit holds ----

  const Snapshot& base() const { return base_; }
  // The working state, with every change of the edit so far.
  const State& state() const { return state_; }
  // Absent for a user edit.
  const std::optional<Generation>& producer() const { return producer_; }
  bool is_pipeline() const { return producer_.has_value(); }
  std::span<const Operation> operations() const { return operations_; }
  // In the order added, repeats included.
  const storage::NewBlobs& blobs() const { return blobs_; }
  const std::set<Observation>& observations() const { return observations_; }
  // The entities finish() checks against the schema; unordered.
  const std::unordered_set<EntityId>& touched() const { return touched_; }

  // ---- Reference checks ----

  // For encoding a value: an entity of the working state; a blob that is new in this edit or in
  // the base snapshot's scope. Borrows the edit.
  ReferenceContext writing_check() const;
  // For decoding what is stored before judging who owns it: an entity of the working state; every
  // blob. Borrows the edit.
  ReferenceContext reading_check() const;

  // ---- Raw components ----

  // The owner's record under `key` in the working state, lent; null when it has none.
  // EntityNotFound or RelationNotFound for an owner the working state does not hold.
  Result<const ComponentRecord*> component(const ComponentOwner& owner,
                                           const ComponentKey& key) const;
  // The core write: puts `record` under `key` (absent: removes the component). Records one
  // Operation::SetComponent when something changed; an equal record, or removing what is not
  // there, records nothing. Checks no ownership and observes nothing. An entity owner is marked
  // touched once the write succeeds, so finish() checks whatever a raw write leaves behind.
  Status replace_component(const ComponentOwner& owner, const ComponentKey& key,
                           std::optional<ComponentRecord> record);

  // The record of a value, encoded with the writing check (the value's own errors unchanged).
  template <Component T>
  Result<ComponentRecord> encode_value(const T& value) const;
  // The entity-origin component holding `origin`, as the structural operations give it to every
  // page and entity they create.
  Result<std::pair<ComponentKey, ComponentRecord>> encoded(const Origin& origin) const;

  // ---- Observations of the base snapshot ----

  // The fingerprint of the owner's component as the base holds it (absent when it holds none);
  // nothing for an entity or relation the base does not hold.
  Status observe_component(const ComponentOwner& owner, ComponentKey key);
  // The entity's children as the base holds them; nothing for an entity the base does not hold.
  Status observe_children_write(const EntityId& entity);
  // The version of the entity's page in the working state, which is the base's as long as nothing
  // on that page changed yet. EntityNotFound for an entity the working state does not hold.
  Status observe_subtree(const EntityId& entity);
  // The fingerprint of the entity's assets as the base holds them.
  Status observe_assets(const EntityId& entity);

  // The relations leaving the entity in `state`, then those reaching it, each ascending.
  static std::vector<RelationId> incident_relations(const State& state, const EntityId& entity);

  // ---- Ownership ----

  // A copy of the producer's Generation; absent for a user edit.
  std::optional<Generation> lifecycle_origin() const;
  // The origin given to what this edit creates: generated with that copy, or the user's.
  Origin creation_origin() const;
  // Whether the edit may replace or remove something whose origin is `current` (null: nothing
  // with an origin is there). A user edit always may; a pipeline edit is refused (Authorship) over
  // the user's work ("pipeline cannot overwrite or remove a user-owned component") unless
  // replacing, and over another producer's ("producer {} owns this component, not {}") unless
  // taking over or replacing.
  Status validate_origin_removal(const Origin* current) const;
  // Makes the user the owner of the entity; refused on a pipeline edit ("pipeline edits cannot
  // claim user entity ownership").
  Status promote_entity_to_user(const EntityId& entity);

  // ---- Structure (scene/edit_structure.cpp) ----

  // A new page at `position` of the page order, with its Page component and the edit's origin.
  Result<EntityId> add_page(Page page, const Position& position);
  // Replaces a page's Page component; EntityNotFound for anything but a page of the working state.
  Status set_page(const EntityId& page, Page value);
  // A new entity under `parent`, carrying only the edit's origin.
  Result<EntityId> add_entity(const EntityId& parent, const Position& position);
  // Moves a page within the page order (no parent) or an entity with its subtree under a new
  // parent, also on another page. A move to where the entity already is records nothing.
  Status move_entity(const EntityId& entity, const std::optional<EntityId>& parent,
                     const Position& position);
  // Removes the entity, its subtree and every relation touching any of it. A page's text group is
  // never removed; on a pipeline edit every entity of the subtree must be its producer's.
  Status remove_entity(const EntityId& entity);
  // A new relation with the edit's origin, checked against the schema before it is added.
  Result<RelationId> add_relation(RelationKind kind, const EntityId& source,
                                  const EntityId& target);
  // Removes a relation the edit may remove.
  Status remove_relation(const RelationId& relation);

  // ---- Assets (scene/edit_assets.cpp) ----

  // Puts the input under `role` of the entity's assets with the edit's origin. Its bytes become a
  // new blob of the edit before anything is checked; finish() keeps only the new blobs that the
  // finished state refers to.
  Status set_asset(const EntityId& entity, const AssetRole& role, AssetInput input);
  // Takes the asset under `role` away (the component with its last entry); no such role: nothing.
  Status remove_asset(const EntityId& entity, const AssetRole& role);

  // ---- Typed writes (scene/typed_edit.hpp) ----

  template <Component T>
  Status set(const EntityId& entity, const T& value);
  template <Component T>
  Status set_project(const T& value);
  template <Component T>
  Status remove(const EntityId& entity);
  template <Component T>
  Status observe(const EntityId& entity);
  template <Component T>
  Status validate_removal_authorship(const ComponentOwner& owner);
  Status replace(const EntityId& entity, const Translation& value);
  Status set_over_generated(const EntityId& entity, const Translation& value);

  // ---- Document helpers (scene/views.cpp) ----

  Result<EntityId> add_text_content(const EntityId& parent, const Position& position);
  Result<EntityId> add_analysis_region(const EntityId& parent, const Position& position,
                                       const Geometry& geometry, std::optional<std::string> label,
                                       RegionForm form);
  Result<EntityId> add_text_layer(const EntityId& page, const LanguageTag& language,
                                  const Position& position, const EntityId& content,
                                  const TextLayout& layout);

  // ---- Finishing ----

  // The patch of everything the edit recorded. First every touched entity against the schema
  // rules, then every relation touching one of them, then the load rules of every page and
  // relation the operations touched (scene/commit_check.hpp), so that what finishes also opens
  // again. New blobs the finished state does not refer to are left out.
  Result<Patch> finish() &&;

 private:
  // Tests raise the permission flags directly, as the take-over and replace wrappers do.
  friend class EditTestPeer;

  // Removes one entity without children (a page root: the page), recording its removal.
  Status remove_leaf(const EntityId& entity);
  void append(Operation operation) { operations_.push_back(std::move(operation)); }

  State state_;
  Snapshot base_;
  std::optional<Generation> producer_;
  std::vector<Operation> operations_;
  storage::NewBlobs blobs_;
  std::set<Observation> observations_;
  std::unordered_set<EntityId> touched_;
  // Raised only for the one write of set_over_generated and of replace respectively.
  bool take_over_ = false;
  bool replace_ = false;
};

template <Component T>
Result<ComponentRecord> Edit::encode_value(const T& value) const {
  return codec::encode(value, writing_check());
}

}  // namespace tovana::scene

#include "scene/typed_edit.hpp"
