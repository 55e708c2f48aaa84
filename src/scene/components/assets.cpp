/*
 * Validates, encodes and decodes an entity's assets component and builds asset inputs. Local
 * helpers judge roles and metadata, and Assets::validate walks the map in role order, also asking
 * the reference context whether each blob exists. Encoding writes revision 1 and then the fields
 * in order, the map as a count followed by role and asset pairs. Decoding reads them back without
 * checking roles or metadata.
 */
#include "scene/components/assets.hpp"

#include "scene/components/wire.hpp"

namespace tovana::scene {
namespace {

// Plain ranges, unlike std::isalnum, do not depend on the locale; any byte outside them, including
// non-ASCII, fails.
bool is_role_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool valid_role(std::string_view text) {
  // An empty role and a role of 128 bytes both fail before any byte is examined.
  if (text.empty() || text.size() > 127) return false;
  for (char c : text) {
    if (!is_role_byte(c)) return false;
  }
  return true;
}

bool valid_metadata(const Asset& asset) {
  const AssetMetadata& m = asset.metadata;
  // Width and height must be present together: a width of 640 with no height fails here.
  if (m.width.has_value() != m.height.has_value()) return false;
  if ((m.width && *m.width == 0) || (m.height && *m.height == 0)) return false;
  const std::string& media = asset.media_type;
  // The media type is judged here with the metadata, so Assets::validate reports a bad one as
  // invalid metadata; "image/png" passes, "png" fails for lack of a slash.
  if (media.empty() || !wire::bounded_text(media, 255) || media.find('/') == std::string::npos) {
    return false;
  }
  // More than 4096 attributes fail before any key is examined.
  if (m.attributes.size() > 4096) return false;
  for (const auto& [key, value] : m.attributes) {
    // Keys need an explicit non-empty check besides the bounded-text test; values get only the
    // bounded-text test with limit 65536.
    if (key.empty() || !wire::bounded_text(key, 255) || !wire::bounded_text(value, 65536)) {
      return false;
    }
  }
  return true;
}

base::Decoded<std::optional<std::uint32_t>> read_dimension(base::Reader& r) {
  return wire::read_optional<std::uint32_t>(r, [](base::Reader& in) { return in.varint32(); });
}

void write_dimension(base::Writer& w, const std::optional<std::uint32_t>& v) {
  wire::write_optional(w, v, [](base::Writer& out, std::uint32_t x) { out.varint(x); });
}

}  // namespace

Result<AssetRole> AssetRole::create(std::string_view text) {
  if (!valid_role(text)) return make_unexpected(Error::invalid("asset role is invalid"));
  return AssetRole(std::string(text));
}

// Decoded roles are taken unchecked, so Assets::validate relies on this to judge them.
bool AssetRole::is_valid() const {
  return valid_role(text_);
}

void AssetRole::write(base::Writer& w) const {
  w.revision(1);
  w.string(text_);
}

base::Decoded<AssetRole> AssetRole::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "AssetRole"));
  std::string text = TRY(r.string());
  return AssetRole(std::move(text));
}

void AssetMetadata::write(base::Writer& w) const {
  w.revision(1);
  write_dimension(w, width);
  write_dimension(w, height);
  w.string_map(attributes);
}

base::Decoded<AssetMetadata> AssetMetadata::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "AssetMetadata"));
  AssetMetadata out;
  out.width = TRY(read_dimension(r));
  out.height = TRY(read_dimension(r));
  out.attributes = TRY(r.string_map());
  return out;
}

void Asset::write(base::Writer& w) const {
  w.revision(1);
  origin.write(w);
  blob.write(w);
  w.string(media_type);
  metadata.write(w);
}

base::Decoded<Asset> Asset::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Asset"));
  Origin origin = TRY(Origin::read(r));
  storage::BlobId blob = TRY(storage::BlobId::read(r));
  std::string media_type = TRY(r.string());
  AssetMetadata metadata = TRY(AssetMetadata::read(r));
  return Asset{std::move(origin), blob, std::move(media_type), std::move(metadata)};
}

Status Assets::validate(const ReferenceContext& context) const {
  if (assets.size() > kMaxEntries) {
    return make_unexpected(Error::invalid("entity has too many assets"));
  }
  // Entries are checked in role order and the first failing entry decides the error.
  for (const auto& [role, asset] : assets) {
    if (!role.is_valid()) return make_unexpected(Error::invalid("asset role is invalid"));
    TRY(asset.origin.validate());
    if (!valid_metadata(asset)) return make_unexpected(Error::invalid("asset metadata is invalid"));
    // The blob test comes last, so an entry with both bad metadata and a missing blob reports the
    // metadata.
    if (!context.has_blob(asset.blob)) {
      return make_unexpected(Error::invalid("asset blob is missing"));
    }
  }
  return {};
}

References Assets::references() const {
  References out;
  out.blobs.reserve(assets.size());
  for (const auto& [role, asset] : assets)
    out.blobs.push_back(asset.blob);
  return out;
}

void Assets::write(base::Writer& w) const {
  w.revision(1);
  w.varint(assets.size());
  for (const auto& [role, asset] : assets) {
    role.write(w);
    asset.write(w);
  }
}

base::Decoded<Assets> Assets::read(base::Reader& r) {
  TRY(wire::expect_revision(r, 1, "Assets"));
  // The count is taken as read; more than 1024 entries are rejected only later by validate.
  std::uint64_t n = TRY(r.count());
  Assets out;
  for (std::uint64_t i = 0; i < n; ++i) {
    AssetRole role = TRY(AssetRole::read(r));
    Asset asset = TRY(Asset::read(r));
    // A role repeated in the stream keeps the last asset read instead of failing, so the map can
    // end with fewer than n entries.
    out.assets.insert_or_assign(std::move(role), std::move(asset));
  }
  return out;
}

AssetInput AssetInput::create(std::vector<std::uint8_t> bytes, std::string_view media_type,
                              AssetMetadata metadata) {
  // Moves the vector into a new shared buffer and forwards to the shared-pointer overload.
  return create(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), media_type,
                std::move(metadata));
}

AssetInput AssetInput::create(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                              std::string_view media_type, AssetMetadata metadata) {
  // The pointer is stored as given; neither a null pointer nor an empty buffer is rejected here.
  return AssetInput{std::move(bytes), std::string(media_type), std::move(metadata)};
}

}  // namespace tovana::scene
