#pragma once
// The typed component operations of an Edit, one instance per component type, so that a write
// never looks a type up by its key at run time:
//
//   TRY(edit.set(layer, Translation{{"Hello!", Origin::user()}, lang("en")}));
//   TRY(edit.remove<NotPlaced>(page));
//   TRY(edit.observe<Typography>(layer));        // the result depends on it
//   TRY(edit.set_project(Project{source, editions}));
//
// Every write and removal of an entity's component first runs the removal-authorship check: it
// decodes what the working state holds under the key (a record that does not decode blocks the
// change), records that the edit depends on the component as the base snapshot held it, and lets
// a pipeline edit replace or remove only what the ownership rules give it (Edit's
// validate_origin_removal; a stored component of a type without origin is never a pipeline's).
// A write then stamps its copy of the value with the edit's origin (a user edit: the user's; a
// pipeline edit: its producer's Generation; under take-over the value keeps its own), encodes it
// with the writing check and goes through the core write, so an equal record records nothing.
// The entity is marked touched, and finish() checks it against the schema rules.
//
// A type without origin is unmanaged: a user edit writes it unstamped, a pipeline edit can
// neither write nor remove it. The project-level components are all unmanaged; set_project makes
// the same check in place for the project and marks nothing touched.
//
// Edit::replace and Edit::set_over_generated (typed_edit.cpp) are the only ways past the rules:
// each raises one permission of the pipeline edit for a single Translation write and lowers it
// whatever the write's outcome. Replace lets it overwrite any translation, the user's included,
// and stamps its own Generation; take-over lets it overwrite another producer's translation (not
// the user's) and keeps the Generation the value carries.
//
// Included by scene/edit.hpp; include that header, not this one.

#include "base/try.hpp"
#include "scene/codec.hpp"
#include "scene/component.hpp"
#include "scene/edit.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

namespace tovana::scene {

namespace typed_edit {

// The origin a decoded value carries. The scene's types keep it in `origin`, the texts in their
// authored text.
template <Component T>
requires(carries_origin<T>()) const Origin& origin_of(const T& value) {
  if constexpr (requires { value.text.origin; }) {
    return value.text.origin;
  } else {
    return value.origin;
  }
}

inline Error authorship(std::string detail) {
  return Error(Error::Authorship{std::move(detail)});
}

inline Error unmanaged_write(std::string_view key) {
  return authorship(fmt::format("pipeline cannot write unmanaged component {}", key));
}

inline Error unmanaged_removal(std::string_view key) {
  return authorship(fmt::format("pipeline cannot remove unmanaged component {}", key));
}

}  // namespace typed_edit

template <Component T>
Status Edit::validate_removal_authorship(const ComponentOwner& owner) {
  const ComponentKey key = component_key<T>();
  std::optional<T> stored;
  {
    // Lent from the working state; only the decoded copy is kept.
    const ComponentRecord* record = TRY(component(owner, key));
    if (record != nullptr) {
      T value = TRY(codec::decode<T>(*record, reading_check()));
      stored.emplace(std::move(value));
    }
  }
  TRY(observe_component(owner, key));
  if (!stored) return {};
  if constexpr (carries_origin<T>()) {
    return validate_origin_removal(&typed_edit::origin_of(*stored));
  } else {
    if (!is_pipeline()) return {};
    return make_unexpected(typed_edit::unmanaged_removal(key.text()));
  }
}

template <Component T>
Status Edit::set(const EntityId& entity, const T& value) {
  TRY(state_.entity(entity));
  const ComponentOwner owner = ComponentOwner::for_entity(entity);
  TRY(validate_removal_authorship<T>(owner));

  T stamped = value;
  if constexpr (carries_origin<T>()) {
    if (!is_pipeline()) {
      if (!set_component_origin(stamped, Origin::user())) {
        return make_unexpected(typed_edit::authorship(fmt::format(
            "component {} reports ownership but cannot be stamped", std::string_view(T::kKey))));
      }
    } else if (!take_over_) {
      if (!set_component_origin(stamped, creation_origin())) {
        return make_unexpected(typed_edit::unmanaged_write(T::kKey));
      }
    }
  } else {
    if (is_pipeline()) return make_unexpected(typed_edit::unmanaged_write(T::kKey));
  }

  ComponentRecord record = TRY(encode_value(stamped));
  TRY(replace_component(owner, component_key<T>(), std::move(record)));
  touched_.insert(entity);
  return {};
}

template <Component T>
Status Edit::set_project(const T& value) {
  static_assert(!carries_origin<T>(), "project-level components carry no origin");
  const ComponentOwner owner = ComponentOwner::project();
  const ComponentKey key = component_key<T>();
  bool stored = false;
  {
    const ComponentRecord* record = TRY(component(owner, key));
    if (record != nullptr) {
      // Only whether it decodes matters: a revision this program cannot read is not overwritten.
      TRY(codec::decode<T>(*record, reading_check()));
      stored = true;
    }
  }
  TRY(observe_component(owner, key));
  if (stored && is_pipeline()) return make_unexpected(typed_edit::unmanaged_removal(key.text()));
  if (is_pipeline()) return make_unexpected(typed_edit::unmanaged_write(key.text()));

  ComponentRecord record = TRY(encode_value(value));
  return replace_component(owner, key, std::move(record));
}

template <Component T>
Status Edit::remove(const EntityId& entity) {
  const ComponentOwner owner = ComponentOwner::for_entity(entity);
  TRY(validate_removal_authorship<T>(owner));
  TRY(replace_component(owner, component_key<T>(), std::nullopt));
  touched_.insert(entity);
  return {};
}

template <Component T>
Status Edit::observe(const EntityId& entity) {
  return observe_component(ComponentOwner::for_entity(entity), component_key<T>());
}

}  // namespace tovana::scene
