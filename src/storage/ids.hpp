#pragma once
// The small values that name what a project folder holds: the document, each saved state of it,
// each blob of bytes and each patch. All are plain values; ids compare by their bytes.

#include "base/blake3.hpp"
#include "base/display.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"

#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace tovana::storage {

// A project's identity, a version 7 UUID made once when the project is created.
class DocumentId {
 public:
  // A fresh id from the process-wide version 7 generator.
  static DocumentId create() { return DocumentId(base::uuid_v7()); }
  static DocumentId from_uuid(const base::Uuid& uuid) { return DocumentId(uuid); }

  const base::Uuid& uuid() const { return uuid_; }
  const std::array<std::uint8_t, 16>& bytes() const { return uuid_.bytes; }

  // The hyphenated lower-case UUID.
  std::string to_string() const { return uuid_.to_string(); }
  // DocumentId(0190...-...)
  std::string debug_string() const { return "DocumentId(" + to_string() + ")"; }

  void write(base::Writer& w) const;
  static base::Decoded<DocumentId> read(base::Reader& r);

  friend auto operator<=>(const DocumentId&, const DocumentId&) = default;

 private:
  explicit DocumentId(const base::Uuid& uuid) : uuid_(uuid) {}
  base::Uuid uuid_;
};

// The number of a saved state. A new project's first state is revision 0; each commit stores the
// next number.
class Revision {
 public:
  constexpr Revision() = default;
  constexpr explicit Revision(std::uint64_t value) : value_(value) {}

  constexpr std::uint64_t value() const { return value_; }
  constexpr Revision next() const { return Revision(value_ + 1); }

  std::string to_string() const { return std::to_string(value_); }
  std::string debug_string() const { return "Revision(" + to_string() + ")"; }

  void write(base::Writer& w) const;
  static base::Decoded<Revision> read(base::Reader& r);

  friend constexpr auto operator<=>(const Revision&, const Revision&) = default;

 private:
  std::uint64_t value_ = 0;
};

// The BLAKE3 hash of a blob's bytes. Equal bytes give equal ids; ids sort by their bytes, and that
// order sorts every list of blob ids in memory and on disk.
class BlobId {
 public:
  static BlobId for_bytes(std::span<const std::uint8_t> bytes) {
    return BlobId(base::blake3(bytes));
  }
  static BlobId from_hash(const base::Hash256& hash) { return BlobId(hash); }
  // 64 hexadecimal digits in either case.
  static std::optional<BlobId> parse(std::string_view text);

  const base::Hash256& bytes() const { return hash_; }

  // 64 lower-case hexadecimal digits, first byte first: also the blob's file name.
  std::string to_string() const;
  // BlobId([1, 2, ...]) with the 32 bytes in decimal.
  std::string debug_string() const;

  void write(base::Writer& w) const;
  static base::Decoded<BlobId> read(base::Reader& r);

  friend auto operator<=>(const BlobId&, const BlobId&) = default;

 private:
  explicit BlobId(const base::Hash256& hash) : hash_(hash) {}
  base::Hash256 hash_;
};

// The BLAKE3 hash of an encoded patch identity.
class PatchId {
 public:
  static PatchId for_bytes(std::span<const std::uint8_t> bytes) {
    return PatchId(base::blake3(bytes));
  }

  const base::Hash256& bytes() const { return hash_; }
  std::string to_string() const;

  friend bool operator==(const PatchId&, const PatchId&) = default;

 private:
  explicit PatchId(const base::Hash256& hash) : hash_(hash) {}
  base::Hash256 hash_;
};

}  // namespace tovana::storage

template <>
struct std::hash<tovana::storage::BlobId> {
  std::size_t operator()(const tovana::storage::BlobId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | id.bytes()[i];
    return h;
  }
};
