/*
 * Implements the component key, the stored component's wire form, the fingerprint and record
 * construction. The key and the stored component each write revision 1 and then their fields, and
 * their readers refuse any other revision. ComponentRecord::create sorts and deduplicates the
 * reference lists before fingerprinting, so the same ids given in any order produce the same
 * fingerprint. from_stored goes through create, so stored data meets the same payload limit and
 * normalisation.
 */
#include "scene/component.hpp"

#include "scene/components/wire.hpp"

#include <algorithm>

namespace tovana::scene {
namespace {

// The single revision that both records here write and accept.
constexpr std::uint16_t kRevision = 1;

template <class Id>
void normalise(std::vector<Id>& ids) {
  // std::unique drops only adjacent repeats, so the sort must come first: {b, a, b} sorts to {a,
  // b, b} and ends as {a, b}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

Result<ComponentKey> ComponentKey::create(std::string_view text) {
  // The size test counts bytes, so a 256-byte key fails even when it obeys the name rule.
  if (text.size() > 255 || !valid_name(text, true)) {
    return make_unexpected(Error::invalid("component key is invalid"));
  }
  return ComponentKey(std::string(text));
}

void ComponentKey::write(base::Writer& w) const {
  w.revision(kRevision);
  w.string(text_);
}

base::Decoded<ComponentKey> ComponentKey::read(base::Reader& r) {
  TRY(wire::expect_revision(r, kRevision, "ComponentKey"));
  std::string text = TRY(r.string());
  return ComponentKey(std::move(text));
}

const ReferenceContext& ReferenceContext::accept_all() {
  // Built on the first call and then shared by every caller; initialisation of a function-local
  // static is thread-safe.
  static const ReferenceContext context([](const EntityId&) { return true; },
                                        [](const storage::BlobId&) { return true; });
  return context;
}

void StoredComponent::write(base::Writer& w) const {
  w.revision(kRevision);
  w.varint(schema);
  w.byte_string(payload);
  // Each list is preceded by its count, which the reader's read_sequence consumes.
  w.varint(entities.size());
  for (const auto& id : entities)
    id.write(w);
  w.varint(blobs.size());
  for (const auto& id : blobs)
    id.write(w);
}

base::Decoded<StoredComponent> StoredComponent::read(base::Reader& r) {
  TRY(wire::expect_revision(r, kRevision, "StoredComponent"));
  StoredComponent out;
  out.schema = TRY(r.varint32());
  out.payload = TRY(r.byte_string());
  // An entity id takes 17 bytes (revision and 16), a blob id 33.
  out.entities = TRY(wire::read_sequence<EntityId>(r, 17, EntityId::read));
  out.blobs = TRY(wire::read_sequence<storage::BlobId>(r, 33, storage::BlobId::read));
  return out;
}

base::Hash256 fingerprint(std::uint32_t schema, std::span<const std::uint8_t> payload,
                          std::span<const EntityId> entities,
                          std::span<const storage::BlobId> blobs) {
  base::Blake3 hasher;
  // Little-endian on every host: schema 0x01020304 hashes as 04 03 02 01.
  const std::uint8_t schema_bytes[4] = {
      static_cast<std::uint8_t>(schema), static_cast<std::uint8_t>(schema >> 8),
      static_cast<std::uint8_t>(schema >> 16), static_cast<std::uint8_t>(schema >> 24)};
  hasher.update(schema_bytes);
  hasher.update(payload);
  // No counts or separators are hashed, so equal data hashes equally only when the lists are
  // already normalised, as create ensures.
  for (const auto& id : entities)
    hasher.update(id.bytes());
  for (const auto& id : blobs)
    hasher.update(id.bytes());
  return hasher.finalize();
}

Result<ComponentRecord> ComponentRecord::create(std::uint32_t schema,
                                                std::vector<std::uint8_t> payload,
                                                std::vector<EntityId> entities,
                                                std::vector<storage::BlobId> blobs) {
  // The limit is tested before normalising or hashing, so an oversized payload is never hashed.
  if (payload.size() > kPayloadLimit) {
    return make_unexpected(Error::invalid("component payload exceeds the hard limit"));
  }
  normalise(entities);
  normalise(blobs);
  auto shared = std::make_shared<Shared>();
  shared->schema = schema;
  // Hashed from the normalised lists before they are moved into the shared data.
  shared->fingerprint = scene::fingerprint(schema, payload, entities, blobs);
  shared->payload = std::move(payload);
  shared->entities = std::move(entities);
  shared->blobs = std::move(blobs);
  return ComponentRecord(std::move(shared));
}

Result<ComponentRecord> ComponentRecord::from_stored(StoredComponent stored) {
  return create(stored.schema, std::move(stored.payload), std::move(stored.entities),
                std::move(stored.blobs));
}

StoredComponent ComponentRecord::to_stored() const {
  // Copies the bytes and lists out of the shared data, which the record keeps; the fingerprint and
  // cache are left behind.
  return StoredComponent{shared_->schema, shared_->payload, shared_->entities, shared_->blobs};
}

}  // namespace tovana::scene
