#pragma once
// The one error of the scene model, of the edits and patches built on it, and of the scene
// session. Its texts reach the user unchanged. The storage and codec errors travel inside it
// untouched: their texts and causes are shown as they are.

#include "base/encoding.hpp"
#include "scene/id.hpp"
#include "storage/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tovana::scene {

class Error {
 public:
  struct Storage {
    storage::Error error;
  };
  struct Codec {
    base::CodecError error;
  };
  // A broken structural or schema rule: a short lower-case detail without a final period.
  struct Invalid {
    std::string detail;
  };
  struct EntityNotFound {
    EntityId entity;
  };
  struct RelationNotFound {
    RelationId relation;
  };
  struct MultipleParents {
    EntityId entity;
  };
  struct HierarchyCycle {};
  struct NonEmptyEntity {
    EntityId entity;
  };
  struct IncidentRelations {
    EntityId entity;
  };
  struct Authorship {
    std::string detail;
  };
  struct PatchConflict {
    std::string detail;
  };
  // A record whose schema number its type cannot read; `kind` is the component key.
  struct UnsupportedComponent {
    std::string kind;
    std::uint32_t schema;
  };
  // A record whose reference lists differ from what its decoded value declares.
  struct ReferenceMismatch {
    std::string key;
  };
  using Variant = std::variant<Storage, Codec, Invalid, EntityNotFound, RelationNotFound,
                               MultipleParents, HierarchyCycle, NonEmptyEntity, IncidentRelations,
                               Authorship, PatchConflict, UnsupportedComponent, ReferenceMismatch>;

  // Implicit, so that each alternative, a storage error and a codec error convert to the error
  // (and TRY passes them on).
  template <class T>
  requires(std::is_constructible_v<Variant, T> && !std::is_same_v<std::decay_t<T>, Error>)
      Error(T&& v)
      : v_(std::forward<T>(v)) {}                         // NOLINT
  Error(storage::Error e) : v_(Storage{std::move(e)}) {}  // NOLINT
  Error(base::CodecError e) : v_(Codec{std::move(e)}) {}  // NOLINT

  // Invalid with a copy of the detail (an empty one is allowed).
  static Error invalid(std::string detail) { return Error(Invalid{std::move(detail)}); }
  static Error entity_not_found(const EntityId& id) { return Error(EntityNotFound{id}); }
  static Error relation_not_found(const RelationId& id) { return Error(RelationNotFound{id}); }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The display text.
  std::string message() const;
  // The cause behind the error: for Storage the storage error's own cause, for Codec the
  // input/output or UTF-8 fault inside the codec error; none for the rest.
  std::optional<std::string> source() const;
  // The variant's name with its field, for diagnostics: Invalid("..."),
  // UnsupportedComponent { kind: "...", schema: 2 }, HierarchyCycle.
  std::string debug_string() const;

  std::string to_string() const { return message(); }

 private:
  Variant v_;
};

// Shorthands for the results of fallible scene operations.
template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

}  // namespace tovana::scene
