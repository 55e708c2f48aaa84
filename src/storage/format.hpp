#pragma once
// The two state slot files of a project folder, `state-a.tvn` and `state-b.tvn`. Each holds one
// complete saved state behind a 52-byte header:
//
//   offset  size  content
//        0     8  magic "TVNSTATE" (the legacy "LMKSTATE" is still read)
//        8     4  format version, u32 little-endian, 1
//       12     8  payload length L, u64 little-endian, at most 512 MiB
//       20    32  BLAKE3 hash of the payload
//       52     L  payload: the StoredState in the revisioned encoding
//
// The payload is the record revision 1, the document id, the revision, the count of blob ids and
// each blob id, then the scene bytes as a byte string. A torn or damaged file is refused; the
// session then falls back to the other slot, which a save never writes while it holds the current
// state.

#include "base/try.hpp"
#include "storage/bytes.hpp"
#include "storage/error.hpp"
#include "storage/ids.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovana::storage {

enum class Slot { kA, kB };

// "state-a.tvn" or "state-b.tvn".
const char* slot_file_name(Slot slot);
inline Slot other_slot(Slot slot) {
  return slot == Slot::kA ? Slot::kB : Slot::kA;
}

// The content of a slot. Not an aggregate, like every value that travels through the session's
// coroutines (task.hpp).
struct StoredState {
  StoredState(DocumentId document, Revision revision, std::vector<BlobId> blobs, Bytes scene)
      : document(std::move(document)),
        revision(revision),
        blobs(std::move(blobs)),
        scene(std::move(scene)) {}

  DocumentId document;
  Revision revision;
  // Every blob the state references, strictly ascending.
  std::vector<BlobId> blobs;
  // The scene checkpoint; storage treats it as opaque.
  Bytes scene;
};

namespace format {

inline constexpr std::size_t kHeaderSize = 52;
// The largest scene and the largest payload: 512 MiB, which keeps reading a slot whole sound.
inline constexpr std::uint64_t kMaxSize = 0x20000000;

// The slot's state, nothing when its file does not exist, or why the file was refused. The size is
// checked against the header before the payload is read, so a huge file costs nothing.
tl::expected<std::optional<StoredState>, Error> load(const std::filesystem::path& folder,
                                                     Slot slot);

// Checks the state and publishes the slot file durably. Always writes the current magic.
tl::expected<void, Error> save(const std::filesystem::path& folder, Slot slot,
                               const StoredState& state);

// The whole slot file for `state`, header included, after validate.
tl::expected<std::vector<std::uint8_t>, Error> encode(const StoredState& state);

// The checks both load and save apply: the scene's size and the order of the blob ids.
tl::expected<void, Error> validate(const StoredState& state);

// A slot file whose maker writes the scene straight into it, so that a save does not copy the
// scene again. Its header is reckoned apart (header), so that a save can hash the payload beside
// writing it to disk.
class SlotImage {
 public:
  // The payload: everything after the header.
  std::span<const std::uint8_t> payload() const {
    return {file_.get() + kHeaderSize, size_ - kHeaderSize};
  }
  // The header, whose checksum reads the whole payload.
  std::array<std::uint8_t, kHeaderSize> header() const;
  // The header with the payload's checksum reckoned elsewhere (base::blake3 of payload()).
  std::array<std::uint8_t, kHeaderSize> header(const base::Hash256& payload_hash) const;
  // The scene bytes, a view that keeps the file alive.
  const Bytes& scene() const { return scene_; }
  const DocumentId& document() const { return document_; }
  Revision revision() const { return revision_; }
  const std::vector<BlobId>& blobs() const { return blobs_; }

  // Whether this is the file that encode would make of `state`: the same document, revision and
  // blob ids, and the state's scene is this file's own.
  bool holds(const StoredState& state) const;

 private:
  friend class SlotWriter;
  SlotImage(std::shared_ptr<std::uint8_t[]> file, std::size_t size, std::size_t scene_at,
            std::size_t scene_size, DocumentId document, Revision revision,
            std::vector<BlobId> blobs);

  // Room for the header, then the payload.
  std::shared_ptr<std::uint8_t[]> file_;
  std::size_t size_;
  Bytes scene_;
  DocumentId document_;
  Revision revision_;
  std::vector<BlobId> blobs_;
};

// Builds a SlotImage in one pass: the payload before the scene is laid out at the start, the
// caller then writes the scene's bytes into scene(). header() and payload() of the image are
// then exactly encode's bytes.
//
//   auto writer = SlotWriter::start(document, revision, blobs, size);
//   ... write size bytes from writer->scene().data() ...
//   SlotImage image = std::move(*writer).finish();
class SlotWriter {
 public:
  // Fails like encode, for a scene over the maximum size or blob ids out of order, before any
  // room for the scene is set aside.
  static tl::expected<SlotWriter, Error> start(const DocumentId& document, Revision revision,
                                               std::vector<BlobId> blobs,
                                               std::size_t scene_size);

  // Room for exactly the scene's bytes; what is in it before they are written is unspecified.
  std::span<std::uint8_t> scene() const { return {file_.get() + scene_at_, scene_size_}; }
  // Every scene byte has been written.
  SlotImage finish() &&;

 private:
  SlotWriter(std::shared_ptr<std::uint8_t[]> file, std::size_t size, std::size_t scene_at,
             std::size_t scene_size, DocumentId document, Revision revision,
             std::vector<BlobId> blobs)
      : file_(std::move(file)),
        size_(size),
        scene_at_(scene_at),
        scene_size_(scene_size),
        document_(std::move(document)),
        revision_(revision),
        blobs_(std::move(blobs)) {}

  std::shared_ptr<std::uint8_t[]> file_;
  std::size_t size_;
  std::size_t scene_at_;
  std::size_t scene_size_;
  DocumentId document_;
  Revision revision_;
  std::vector<BlobId> blobs_;
};

// Rewrites every "dev.lumeko." in legacy scene bytes to "dev.tovana." in place. Both are 11 bytes,
// so the length prefixes inside the checkpoint stay valid.
void rename_legacy_kinds(std::span<std::uint8_t> scene);

}  // namespace format
}  // namespace tovana::storage
