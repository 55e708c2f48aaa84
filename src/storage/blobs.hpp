#pragma once
// The blob store: large content of a project (page images, masks, painted layers) kept outside the
// scene as immutable files named by the BLAKE3 hash of their bytes,
//
//   blobs/3f/3fa4...  (64 hexadecimal digits; the subfolder is the first two)
//
// A blob file holds exactly the blob's bytes and never changes once written. The scene refers to a
// blob only by its BlobId.
//
// A blob scope (`Blobs`) is the checked, immutable set of blobs that one saved or unsaved state may
// use, together with the bytes of blobs that are new and perhaps not yet on disk. Every state and
// snapshot carries one. Scopes are shared between threads without locks: nothing in them changes
// after they are built. The store itself changes only its memory of the files it has seen
// (blob_presence.hpp), which has a lock of its own.
//
// The store holds the project's lock, and every scope holds the store, so the lock is released
// only when the storage session and every scope of the project are gone.

#include "base/try.hpp"
#include "storage/blob_presence.hpp"
#include "storage/bytes.hpp"
#include "storage/error.hpp"
#include "storage/ids.hpp"
#include "storage/lock.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace tovana::storage {

using BlobIdSet = std::set<BlobId>;
// Bytes of blobs that may not be on disk yet, each under the hash of its bytes.
using PendingBlobs = std::map<BlobId, Bytes>;
using NewBlobs = std::vector<std::pair<BlobId, Bytes>>;

class Blobs;

class BlobStore : public std::enable_shared_from_this<BlobStore> {
 public:
  static std::shared_ptr<const BlobStore> create(std::filesystem::path root, ProjectLock lock);

  const std::filesystem::path& root() const { return root_; }
  // <root>/blobs/<first two digits>/<64 digits>
  std::filesystem::path path(const BlobId& id) const;

  // Succeeds when every id has its file; otherwise BlobNotFound for the first missing id.
  tl::expected<void, Error> verify_references(const BlobIdSet& ids) const;
  // A scope over `ids`. Refuses pending bytes whose id is not in `ids` ("available blob {} is not
  // referenced by the state"), then pending bytes that do not hash to their id ("blob {} has
  // mismatched bytes"). Files are not looked at.
  tl::expected<Blobs, Error> scope(BlobIdSet ids, PendingBlobs pending = {}) const;
  // verify_references, then a scope without pending bytes: for a state just read from disk.
  tl::expected<Blobs, Error> durable_scope(BlobIdSet ids) const;
  // Publishes the pending bytes of every blob of the scope whose file is missing, in ascending id
  // order. Existing files are never rewritten. BlobNotFound for an id with neither a file nor
  // pending bytes. Blocking: run it on the blocking pool.
  tl::expected<void, Error> persist(const Blobs& blobs) const;
  // Removes what interrupted saves left in the blob folder: the temporary files of publications
  // and, unless `referenced` is null, every blob file whose id it does not hold. Only for the
  // opening of the project, before any save of its own: the store's lock keeps every other writer
  // out. Files that are not the store's stay, and so does one that cannot be removed. Blocking.
  void remove_leftovers(const BlobIdSet* referenced) const;

 private:
  BlobStore(std::filesystem::path root, ProjectLock lock)
      : root_(std::move(root)), lock_(std::move(lock)), presence_(root_ / "blobs") {}
  tl::expected<Blobs, Error> make_scope(std::shared_ptr<const BlobIdSet> ids,
                                        PendingBlobs pending) const;

  std::filesystem::path root_;
  ProjectLock lock_;
  // Every save checks every blob of its state: what was seen on disk is remembered between them.
  BlobPresence presence_;
};

// A shared handle to one immutable blob scope; copies share it.
class Blobs {
 public:
  bool contains(const BlobId& id) const { return scope_->ids->count(id) != 0; }
  const BlobIdSet& ids() const { return *scope_->ids; }
  // The same ids in one ascending array.
  std::span<const BlobId> id_list() const { return *scope_->list; }
  const PendingBlobs& pending() const { return scope_->pending; }
  const BlobStore& store() const { return *scope_->store; }

  // A scope of the same store for `ids`: this scope's pending blobs that `ids` still holds, plus
  // `new_blobs` (which replace pending bytes of the same id), checked like BlobStore::scope.
  // Pending blobs that `ids` drops are left behind silently.
  tl::expected<Blobs, Error> derive(BlobIdSet ids, NewBlobs new_blobs) const;

  // The bytes of one blob of the scope: the pending bytes when it has them, otherwise the file
  // through blobs::map_or_read. BlobNotFound for an id outside the scope. Blocking when it reads a
  // file: run it on the blocking pool.
  tl::expected<Bytes, Error> read(const BlobId& id) const;

  // The same ids without pending bytes, once they are all on disk; shares the id set.
  Blobs without_pending() const;

 private:
  friend class BlobStore;
  struct Scope {
    std::shared_ptr<const BlobStore> store;
    // Shared between the scopes of one set, so that a state's stored scope copies no ids.
    std::shared_ptr<const BlobIdSet> ids;
    // The ids once more, for the checks of every save, which walk them all.
    std::shared_ptr<const std::vector<BlobId>> list;
    PendingBlobs pending;
  };
  explicit Blobs(std::shared_ptr<const Scope> scope) : scope_(std::move(scope)) {}

  std::shared_ptr<const Scope> scope_;
};

namespace blobs {

// Files of this size and above are mapped rather than read.
inline constexpr std::size_t kMapThreshold = 262144;

// The file's bytes: an empty buffer for an empty file, a read-only memory mapping (released with
// the last share of the bytes) from kMapThreshold bytes up, the file read into memory below.
// Blocking.
tl::expected<Bytes, Error> map_or_read(const std::filesystem::path& path);

}  // namespace blobs
}  // namespace tovana::storage
