// The edit transaction: its start, the raw reads and the core write, the observations, the
// ownership rules and finishing into a patch.

#include "scene/edit.hpp"

#include "base/try.hpp"
#include "scene/checkpoint.hpp"
#include "scene/codec.hpp"
#include "scene/commit_check.hpp"
#include "scene/schema.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovana::scene {

Edit Snapshot::edit() const {
  return Edit(*this, std::nullopt);
}

Edit Snapshot::edit_as(Generation producer) const {
  return Edit(*this, std::move(producer));
}

// `state_` is declared before `base_`, so it is copied from `base` before `base` is moved into
// `base_`. Swapping the two field declarations would read the state of a moved-from snapshot.
Edit::Edit(Snapshot base, std::optional<Generation> producer)
    : state_(base.state()), base_(std::move(base)), producer_(std::move(producer)) {}

ReferenceContext Edit::writing_check() const {
  // A blob counts as present if it was added earlier in this edit, found by a linear scan of
  // `blobs_`, or if the base snapshot's scope holds it. Entities are always looked up in the
  // working state.
  return ReferenceContext([this](const EntityId& id) { return state_.contains_entity(id); },
                          [this](const storage::BlobId& id) {
                            for (const auto& blob : blobs_) {
                              if (blob.first == id) return true;
                            }
                            return base_.blobs().contains(id);
                          });
}

ReferenceContext Edit::reading_check() const {
  // Every blob is accepted, so a stored record can be decoded even when its blobs are outside the
  // edit's scope.
  return ReferenceContext([this](const EntityId& id) { return state_.contains_entity(id); },
                          [](const storage::BlobId&) { return true; });
}

Result<const ComponentRecord*> Edit::component(const ComponentOwner& owner,
                                               const ComponentKey& key) const {
  // An owner that is neither an entity nor a relation is the project.
  if (const EntityId* entity = owner.entity()) return state_.component(*entity, key.text());
  if (const RelationId* relation = owner.relation()) {
    return state_.relation_component(*relation, key.text());
  }
  return state_.project_component(key.text());
}

namespace {

bool same_record(const ComponentRecord& a, const ComponentRecord& b) {
  // The fields are compared byte by byte: schema, payload, entity references and blob references.
  // Records whose encoded bytes differ count as different even if they decode to equal values.
  auto same = [](auto x, auto y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
  return a.schema() == b.schema() && same(a.payload(), b.payload()) &&
         same(a.entities(), b.entities()) && same(a.blobs(), b.blobs());
}

}  // namespace

Status Edit::replace_component(const ComponentOwner& owner, const ComponentKey& key,
                               std::optional<ComponentRecord> record) {
  const ComponentRecord* current = TRY(component(owner, key));
  // With no current record, the write is unchanged only when removing, so removing what is absent
  // records nothing. With a current record, it is unchanged only when an equal record is given.
  const bool unchanged = current != nullptr ? record && same_record(*current, *record) : !record;
  if (!unchanged) {
    std::optional<StoredComponent> before;
    // Both stored forms are taken before the write, because `record` is moved into the state
    // below.
    if (current != nullptr) before = current->to_stored();
    std::optional<StoredComponent> after;
    if (record) after = record->to_stored();

    if (const EntityId* entity = owner.entity()) {
      if (record) {
        TRY(state_.set_entity_component(*entity, key, *std::move(record)));
      } else {
        TRY(state_.remove_entity_component(*entity, key.text()));
      }
    } else if (const RelationId* relation = owner.relation()) {
      if (record) {
        TRY(state_.set_relation_component(*relation, key, *std::move(record)));
      } else {
        TRY(state_.remove_relation_component(*relation, key.text()));
      }
    } else if (record) {
      state_.set_project_component(key, *std::move(record));
    } else {
      state_.remove_project_component(key.text());
    }
    // The operation is appended only after the state write succeeded, so a failed write leaves
    // `operations_` as it was.
    append(Operation::SetComponent{owner, key, std::move(before), std::move(after)});
  }
  // The entity is marked touched even when nothing changed, so `finish` still validates it.
  if (const EntityId* entity = owner.entity()) touched_.insert(*entity);
  return {};
}

Result<std::pair<ComponentKey, ComponentRecord>> Edit::encoded(const Origin& origin) const {
  ComponentRecord record = TRY(encode_value(EntityOrigin{origin}));
  return std::pair<ComponentKey, ComponentRecord>(component_key<EntityOrigin>(), std::move(record));
}

Status Edit::observe_component(const ComponentOwner& owner, ComponentKey key) {
  // Observations read the base snapshot, not the working state, so they describe what the edit
  // started from.
  const State& base = base_.state();
  const ComponentRecord* record = nullptr;
  if (const EntityId* entity = owner.entity()) {
    if (!base.contains_entity(*entity)) return {};
    record = TRY(base.component(*entity, key.text()));
  } else if (const RelationId* relation = owner.relation()) {
    if (base.relation(*relation) == nullptr) return {};
    record = TRY(base.relation_component(*relation, key.text()));
  } else {
    record = base.project_component(key.text());
  }
  std::optional<base::Hash256> fingerprint;
  // An absent fingerprint records that the base held no such component, so a later addition in a
  // newer revision also counts as a conflict.
  if (record != nullptr) fingerprint = record->fingerprint();
  observations_.insert(Observation::Component{owner, std::move(key), fingerprint});
  return {};
}

Status Edit::observe_children_write(const EntityId& entity) {
  const State& base = base_.state();
  if (!base.contains_entity(entity)) return {};
  std::vector<EntityId> children = TRY(base.child_ids(entity));
  observations_.insert(Observation::Children{entity, std::move(children)});
  return {};
}

Status Edit::observe_subtree(const EntityId& entity) {
  // Unlike the other observations, this one reads the working state and fails for an unknown
  // entity.
  if (!state_.contains_entity(entity)) return make_unexpected(Error::entity_not_found(entity));
  const EntityId page_id = TRY(state_.page_for(entity));
  const PageState* page = TRY(state_.page(page_id));
  observations_.insert(Observation::Page{page_id, page->version()});
  return {};
}

Status Edit::observe_assets(const EntityId& entity) {
  return observe_component(ComponentOwner::for_entity(entity), component_key<Assets>());
}

std::vector<RelationId> Edit::incident_relations(const State& state, const EntityId& entity) {
  std::span<const RelationId> out = state.outgoing_relations(entity);
  std::span<const RelationId> in = state.incoming_relations(entity);
  std::vector<RelationId> ids(out.begin(), out.end());
  ids.insert(ids.end(), in.begin(), in.end());
  return ids;
}

// ---- Ownership ----

std::optional<Generation> Edit::lifecycle_origin() const {
  return producer_;
}

Origin Edit::creation_origin() const {
  if (producer_) return Origin::generated(*producer_);
  return Origin::user();
}

Status Edit::validate_origin_removal(const Origin* current) const {
  // The checks run in this order. Nothing stands in the way for a user edit, when no origin is
  // there, or while `replace_` is raised. A user-owned origin is refused even when `take_over_` is
  // raised. After that, `take_over_` allows anything. Otherwise only the same producer name
  // passes, regardless of the rest of its Generation.
  if (!producer_ || current == nullptr || replace_) return {};
  if (current->is_user()) {
    return make_unexpected(
        Error(Error::Authorship{"pipeline cannot overwrite or remove a user-owned component"}));
  }
  if (take_over_) return {};
  const Generation* owner = current->generation();
  if (owner->producer == producer_->producer) return {};
  return make_unexpected(
      Error(Error::Authorship{fmt::format("producer {} owns this component, not {}",
                                          owner->producer.text(), producer_->producer.text())}));
}

Status Edit::promote_entity_to_user(const EntityId& entity) {
  if (producer_) {
    return make_unexpected(
        Error(Error::Authorship{"pipeline edits cannot claim user entity ownership"}));
  }
  // The entity's origin component is rewritten through the core write, which records the change
  // and marks the entity touched.
  auto [key, record] = TRY(encoded(Origin::user()));
  return replace_component(ComponentOwner::for_entity(entity), key, std::move(record));
}

// ---- Finishing ----

Result<Patch> Edit::finish() && {
  for (const EntityId& entity : touched_)
    TRY(schema::validate_entity(state_, entity));

  // A set collects each relation once, in order, even when several touched entities share it.
  std::set<RelationId> relations;
  for (const EntityId& entity : touched_) {
    for (const RelationId& id : incident_relations(state_, entity))
      relations.insert(id);
  }
  {
    const ReferenceContext check = writing_check();
    for (const RelationId& id : relations) {
      const RelationState* relation = state_.relation(id);
      // A relation listed as incident but no longer held by the state fails the whole finish.
      if (relation == nullptr) return make_unexpected(Error::relation_not_found(id));
      TRY(schema::validate_relation(state_, relation->relation, check));
    }
  }
  // What the session would refuse to save, refused here where the caller still knows the edit.
  TRY(validate_touched(state_, operations_));

  // A blob set twice, set and taken away again, or added by a refused set is not part of the
  // change: the scope of the committed state may hold only what the state refers to.
  storage::NewBlobs blobs;
  if (!blobs_.empty()) {
    // `binary_search` needs `referenced_blobs` to return its ids in sorted order. Each entry of
    // `blobs_` is kept once per occurrence, in the order it was added.
    const std::vector<storage::BlobId> referenced = state_.referenced_blobs();
    for (auto& blob : blobs_) {
      if (std::binary_search(referenced.begin(), referenced.end(), blob.first)) {
        blobs.push_back(std::move(blob));
      }
    }
  }

  // The observations follow the set's order, not the order in which they were recorded.
  std::vector<Observation> observations(observations_.begin(), observations_.end());
  return Patch::create(base_, std::move(state_), std::move(observations), std::move(operations_),
                       std::move(blobs));
}

}  // namespace tovana::scene
