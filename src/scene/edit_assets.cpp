// The asset operations of an edit: content put under a role of an entity's assets, and taken
// away again.

#include "scene/edit.hpp"

#include "base/try.hpp"
#include "scene/codec.hpp"

#include <utility>

namespace tovana::scene {

namespace {

// The entity's assets in the working state, decoded; none when it has none.
Result<std::optional<Assets>> stored_assets(const Edit& edit, const EntityId& entity) {
  // A null record means the entity has no Assets component, which the caller sees as an empty
  // optional rather than an error.
  const ComponentRecord* record =
      TRY(edit.component(ComponentOwner::for_entity(entity), component_key<Assets>()));
  if (record == nullptr) return std::optional<Assets>();
  Assets assets = TRY(codec::decode<Assets>(*record, edit.reading_check()));
  return std::optional<Assets>(std::move(assets));
}

}  // namespace

// Stores the bytes as a blob of the edit, then writes the Assets map with the role pointing at
// that blob. An asset already under the role is replaced only if its origin passes the same check
// as a removal.
Status Edit::set_asset(const EntityId& entity, const AssetRole& role, AssetInput input) {
  storage::Bytes bytes;
  // Without input bytes, `bytes` stays default-constructed, and the blob id is still derived from
  // it.
  if (input.bytes) {
    std::shared_ptr<const std::vector<std::uint8_t>> owner = std::move(input.bytes);
    // The Bytes share ownership of the input vector and view all of it, so no copy of the content
    // is made here.
    const std::span<const std::uint8_t> view(owner->data(), owner->size());
    bytes = storage::Bytes(std::move(owner), view);
  }
  const storage::BlobId blob = storage::BlobId::for_bytes(bytes);
  blobs_.emplace_back(blob, std::move(bytes));

  std::optional<Assets> current = TRY(stored_assets(*this, entity));
  if (current) {
    auto there = current->assets.find(role);
    if (there != current->assets.end()) TRY(validate_origin_removal(&there->second.origin));
  }
  TRY(observe_assets(entity));

  Assets assets = current ? *std::move(current) : Assets{};
  assets.assets.insert_or_assign(
      role, Asset{creation_origin(), blob, std::move(input.media_type), std::move(input.metadata)});
  ComponentRecord record = TRY(encode_value(assets));
  return replace_component(ComponentOwner::for_entity(entity), component_key<Assets>(),
                           std::move(record));
}

// When the entity has no assets, or the role has no entry, the call succeeds with nothing changed:
// no origin check, no observation and no write.
Status Edit::remove_asset(const EntityId& entity, const AssetRole& role) {
  std::optional<Assets> current = TRY(stored_assets(*this, entity));
  if (!current) return {};
  auto there = current->assets.find(role);
  if (there == current->assets.end()) return {};
  TRY(validate_origin_removal(&there->second.origin));
  TRY(observe_assets(entity));

  current->assets.erase(there);
  std::optional<ComponentRecord> record;
  // When the last asset goes, replace_component receives an empty optional instead of an encoded
  // empty map.
  if (!current->assets.empty()) {
    ComponentRecord remaining = TRY(encode_value(*current));
    record = std::move(remaining);
  }
  return replace_component(ComponentOwner::for_entity(entity), component_key<Assets>(),
                           std::move(record));
}

}  // namespace tovana::scene
