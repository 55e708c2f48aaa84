#pragma once
// What every component shares: the contract of a component type, the key it is filed under, the
// untyped record the scene keeps, and the record's stored form.
//
// The scene stores components untyped. A ComponentRecord holds a value's encoded bytes, the
// entities and blobs the value refers to, the schema number of the payload's layout and a BLAKE3
// fingerprint of all four. Only the typed codec (scene/codec.hpp) turns values into records and
// back. A record is immutable once made, except its decode cache, which is filled at most once
// with the first value decoded from it (or encoded into it) and then shared by every copy.
// Copying a record copies no bytes: payload, reference lists and cache are shared.

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "base/panic.hpp"
#include "scene/components/provenance.hpp"
#include "scene/error.hpp"
#include "scene/id.hpp"
#include "storage/ids.hpp"

#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {

// ---- Keys ----

// The key a component type files its records under, such as "dev.tovana.page". Keys compare,
// hash and sort by their bytes; a key sorts before every longer key that begins with it.
class ComponentKey {
 public:
  // 1 to 255 bytes obeying valid_name (scene/id.hpp) with a dot; otherwise Invalid "component key
  // is invalid".
  static Result<ComponentKey> create(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  void write(base::Writer& w) const;
  // Takes the stored text unchanged: the key rule is not applied on reading.
  static base::Decoded<ComponentKey> read(base::Reader& r);

  friend auto operator<=>(const ComponentKey&, const ComponentKey&) = default;

 private:
  explicit ComponentKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// ---- Validation context and references ----

// Handed to validation, borrowed for the call: the caller's answers to whether a reference to an
// entity or a blob is satisfied. Components never decide that themselves.
class ReferenceContext {
 public:
  using EntityTest = std::function<bool(const EntityId&)>;
  using BlobTest = std::function<bool(const storage::BlobId&)>;

  ReferenceContext(EntityTest entity, BlobTest blob)
      : entity_(std::move(entity)), blob_(std::move(blob)) {}
  // A context that takes every reference as satisfied.
  static const ReferenceContext& accept_all();

  bool has_entity(const EntityId& id) const { return entity_(id); }
  bool has_blob(const storage::BlobId& id) const { return blob_(id); }

 private:
  EntityTest entity_;
  BlobTest blob_;
};

// The entities and blobs a value refers to, which its record must list.
struct References {
  std::vector<EntityId> entities;
  std::vector<storage::BlobId> blobs;
};

// ---- The stored form ----

// The persisted form of a record. It owns its data, and two are equal only when their lists hold
// the same ids in the same order. Neither fingerprint nor cache is stored.
struct StoredComponent {
  std::uint32_t schema = 0;
  std::vector<std::uint8_t> payload;
  std::vector<EntityId> entities;
  std::vector<storage::BlobId> blobs;

  void write(base::Writer& w) const;
  // Imposes neither the payload limit nor any order on the lists: ComponentRecord::from_stored
  // does.
  static base::Decoded<StoredComponent> read(base::Reader& r);

  friend bool operator==(const StoredComponent&, const StoredComponent&) = default;
};

// ---- The record ----

namespace detail {

// A cell that holds at most one decoded value, of whatever type filled it first. Readers test it
// with acquire ordering; filling publishes the value atomically, and of two threads filling it at
// once one wins and the other's copy is dropped. A value is handed back only to a reader of the
// type that put it there.
class DecodeCache {
 public:
  DecodeCache() = default;
  DecodeCache(const DecodeCache&) = delete;
  DecodeCache& operator=(const DecodeCache&) = delete;
  ~DecodeCache() { delete entry_.load(std::memory_order_acquire); }

  template <class T>
  const T* get() const {
    const Entry* entry = entry_.load(std::memory_order_acquire);
    if (entry == nullptr || entry->type != &kTypeTag<T>) return nullptr;
    return &static_cast<const Typed<T>*>(entry)->value;
  }

  // Stores a copy of `value` when the cell is empty; otherwise keeps what it has.
  template <class T>
  void offer(const T& value) const {
    if (filled()) return;
    const Entry* entry = new Typed<T>(value);
    const Entry* empty = nullptr;
    if (!entry_.compare_exchange_strong(empty, entry, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      delete entry;
    }
  }

  bool filled() const { return entry_.load(std::memory_order_acquire) != nullptr; }

 private:
  // One address per type, the same in every translation unit.
  template <class T>
  static constexpr char kTypeTag = 0;

  struct Entry {
    explicit Entry(const void* t) : type(t) {}
    virtual ~Entry() = default;
    const void* type;
  };
  template <class T>
  struct Typed final : Entry {
    explicit Typed(const T& v) : Entry(&kTypeTag<T>), value(v) {}
    T value;
  };

  mutable std::atomic<const Entry*> entry_{nullptr};
};

struct RecordCacheAccess;

}  // namespace detail

// BLAKE3 over the schema number as 4 little-endian bytes, the payload, the 16 bytes of each
// entity reference and the 32 bytes of each blob reference, with no separators.
base::Hash256 fingerprint(std::uint32_t schema, std::span<const std::uint8_t> payload,
                          std::span<const EntityId> entities,
                          std::span<const storage::BlobId> blobs);

class ComponentRecord {
 public:
  // 64 MiB: the largest payload a record takes.
  static constexpr std::size_t kPayloadLimit = 67'108'864;

  // Takes the payload and the reference lists, which may come in any order and with duplicates:
  // the record keeps them ascending by their bytes with each id once. A payload over the limit
  // fails with Invalid "component payload exceeds the hard limit". The cache starts empty.
  static Result<ComponentRecord> create(std::uint32_t schema, std::vector<std::uint8_t> payload,
                                        std::vector<EntityId> entities = {},
                                        std::vector<storage::BlobId> blobs = {});
  // Rebuilds a record from its stored form: lists normalised, fingerprint computed afresh, cache
  // empty. Any schema number is kept; only the codec refuses those it cannot read.
  static Result<ComponentRecord> from_stored(StoredComponent stored);
  StoredComponent to_stored() const;

  std::uint32_t schema() const { return shared_->schema; }
  std::span<const std::uint8_t> payload() const { return shared_->payload; }
  std::span<const EntityId> entities() const { return shared_->entities; }
  std::span<const storage::BlobId> blobs() const { return shared_->blobs; }
  const base::Hash256& fingerprint() const { return shared_->fingerprint; }

  // Whether a decoded value is cached, for diagnostics. The cache itself belongs to the codec.
  bool has_cached_value() const { return shared_->cache.filled(); }
  // Whether the two share one payload, lists and cache (one is a copy of the other).
  bool shares_with(const ComponentRecord& other) const { return shared_ == other.shared_; }

 private:
  friend struct detail::RecordCacheAccess;

  struct Shared {
    std::uint32_t schema;
    std::vector<std::uint8_t> payload;
    std::vector<EntityId> entities;
    std::vector<storage::BlobId> blobs;
    base::Hash256 fingerprint;
    detail::DecodeCache cache;
  };

  explicit ComponentRecord(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};

namespace detail {
struct RecordCacheAccess {
  static const DecodeCache& cache(const ComponentRecord& record) { return record.shared_->cache; }
};
}  // namespace detail

// ---- The component contract ----

// A component type names its key and schema number and reads and writes itself in the revisioned
// encoding:
//
//   struct Page {
//     static constexpr std::string_view kKey = "dev.tovana.page";
//     static constexpr std::uint32_t kSchema = 1;        // records of schema 1..kSchema are read
//     static constexpr bool kCarriesOrigin = false;      // optional, false when left out
//     void write(base::Writer&) const;
//     static base::Decoded<Page> read(base::Reader&);
//     Status validate() const;                           // optional; or validate(const
//                                                        //   ReferenceContext&); accepts all
//     bool set_origin(Origin);                           // required when kCarriesOrigin
//     References references() const;                    // optional; none when left out
//   };
//
// Everything is resolved at compile time; no value is ever handled through the contract
// dynamically. Use the free functions below rather than the members, so the defaults apply.
template <class T>
constexpr bool carries_origin() {
  if constexpr (requires { T::kCarriesOrigin; }) {
    return static_cast<bool>(T::kCarriesOrigin);
  } else {
    return false;
  }
}

namespace detail {

template <class T>
concept ComponentShape = requires(const T& value, base::Writer& w, base::Reader& r) {
  { T::kKey } -> std::convertible_to<std::string_view>;
  { T::kSchema } -> std::convertible_to<std::uint32_t>;
  value.write(w);
  { T::read(r) } -> std::same_as<base::Decoded<T>>;
};

template <class T>
concept Stampable = requires(T& value, Origin origin) {
  { value.set_origin(origin) } -> std::same_as<bool>;
};

}  // namespace detail

template <class T>
concept Component = std::copy_constructible<T> && detail::ComponentShape<T> &&
    (!carries_origin<T>() || detail::Stampable<T>);

// The type's own rules; success for a type that has none.
template <Component T>
Status validate_component(const T& value, const ReferenceContext& context) {
  if constexpr (requires { value.validate(context); }) {
    return value.validate(context);
  } else if constexpr (requires { value.validate(); }) {
    return value.validate();
  } else {
    return {};
  }
}

// Replaces the value's origin and answers true; false, changing nothing, for a type without one.
template <Component T>
bool set_component_origin(T& value, Origin origin) {
  if constexpr (requires { value.set_origin(origin); }) {
    return value.set_origin(std::move(origin));
  } else {
    return false;
  }
}

// The entities and blobs the value refers to; none for a type that declares nothing.
template <Component T>
References component_references(const T& value) {
  if constexpr (requires { value.references(); }) {
    return value.references();
  } else {
    return {};
  }
}

// The type's key, built through the key rule; a type whose key breaks it is a programming fault.
template <Component T>
ComponentKey component_key() {
  auto key = ComponentKey::create(T::kKey);
  TOVANA_ASSERT(key.has_value());
  return *std::move(key);
}

}  // namespace tovana::scene

template <>
struct std::hash<tovana::scene::ComponentKey> {
  std::size_t operator()(const tovana::scene::ComponentKey& key) const noexcept {
    return std::hash<std::string>()(key.text());
  }
};
