#pragma once
// The typed reads of a Snapshot that exist once per component type: an entity's component and
// the project's. They are written once here and instantiated for every type a reader asks for;
// nothing looks a type up by its key at run time. The relation reads per kind take the kind's
// description (scene/semantics.hpp) and live in snapshot_queries.cpp.
//
// A read builds T's key, finds the record by binary search in the owner's key-sorted list and
// decodes it with the snapshot's reference check. The record keeps the first decoded value, so a
// second read of the same record (through this snapshot or any other that shares it) returns a
// copy without parsing again.
//
// Included by scene/snapshot.hpp; include that header, not this one.

#include "base/try.hpp"
#include "scene/codec.hpp"
#include "scene/snapshot.hpp"

#include <optional>
#include <utility>

namespace tovana::scene {

template <Component T>
Result<std::optional<T>> Snapshot::component(const EntityId& id) const {
  const ComponentKey key = TRY(ComponentKey::create(T::kKey));
  const ComponentRecord* record = TRY(state_->component(id, key.text()));
  if (record == nullptr) return std::optional<T>();
  T value = TRY(codec::decode<T>(*record, reference_check()));
  return std::optional<T>(std::move(value));
}

template <Component T>
Result<std::optional<T>> Snapshot::project_component() const {
  const ComponentKey key = TRY(ComponentKey::create(T::kKey));
  const ComponentRecord* record = state_->project_component(key.text());
  if (record == nullptr) return std::optional<T>();
  T value = TRY(codec::decode<T>(*record, reference_check()));
  return std::optional<T>(std::move(value));
}

}  // namespace tovana::scene
