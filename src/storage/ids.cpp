/*
 * Gives each storage id its binary form and its text forms. Every id is written as the revision
 * tag 1 followed by its body, and read back by checking that tag before the body, so a stored id
 * of any other revision fails to decode with the id's type named. BlobId and PatchId print as
 * hexadecimal, and BlobId also parses from it.
 */
#include "storage/ids.hpp"

#include "base/hex.hpp"

#include <fmt/format.h>

namespace tovana::storage {
namespace {

constexpr std::uint16_t kIdRevision = 1;

// `type` only labels the error; the reader has consumed the tag either way.
base::Decoded<void> expect_revision(base::Reader& r, std::string_view type) {
  std::uint16_t revision = TRY(r.revision());
  if (revision != kIdRevision) {
    return make_unexpected(base::CodecError::invalid_revision(revision, type));
  }
  return {};
}

}  // namespace

void DocumentId::write(base::Writer& w) const {
  w.revision(kIdRevision);
  w.fixed(uuid_.bytes);
}

base::Decoded<DocumentId> DocumentId::read(base::Reader& r) {
  TRY(expect_revision(r, "DocumentId"));
  base::Uuid uuid;
  uuid.bytes = TRY(r.array<16>());
  return DocumentId(uuid);
}

void Revision::write(base::Writer& w) const {
  w.revision(kIdRevision);
  w.varint(value_);
}

base::Decoded<Revision> Revision::read(base::Reader& r) {
  TRY(expect_revision(r, "Revision"));
  // Revision's body is a varint, unlike the fixed-width bodies of DocumentId and BlobId.
  std::uint64_t value = TRY(r.varint());
  return Revision(value);
}

std::optional<BlobId> BlobId::parse(std::string_view text) {
  base::Hash256 hash;
  // Any text parse_hex_into refuses gives nullopt, never a partial id.
  if (!base::parse_hex_into(text, hash)) return std::nullopt;
  return BlobId(hash);
}

std::string BlobId::to_string() const { return base::to_hex(hash_); }

std::string BlobId::debug_string() const {
  return fmt::format("BlobId([{}])", fmt::join(hash_, ", "));
}

void BlobId::write(base::Writer& w) const {
  w.revision(kIdRevision);
  w.fixed(hash_);
}

base::Decoded<BlobId> BlobId::read(base::Reader& r) {
  TRY(expect_revision(r, "BlobId"));
  base::Hash256 hash = TRY(r.array<32>());
  return BlobId(hash);
}

std::string PatchId::to_string() const { return base::to_hex(hash_); }

}  // namespace tovana::storage
