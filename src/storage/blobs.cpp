/*
 * Carries out the blob store and its scopes: a blob's path is derived from its id, scopes are
 * built only after their pending bytes are checked against the ids and their hashes, and every
 * check for files on disk goes through the presence memory. persist clears a subfolder's memory
 * before publishing into it, and remove_leftovers clears it after removing files. Blobs::read
 * prefers pending bytes and otherwise goes through map_or_read, which maps large files and reads
 * small ones.
 */
#include "storage/blobs.hpp"

#include "base/blake3.hpp"
#include "storage/durability.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovana::storage {
namespace fs = std::filesystem;
namespace {

// A read-only mapping of a whole blob file, unmapped when the last share of its bytes goes.
class MappedBlob {
 public:
  // The destructor unmaps `address`, so it must come from a successful mmap of `size` bytes;
  // copying is deleted so that only one owner unmaps it.
  MappedBlob(void* address, std::size_t size) : address_(address), size_(size) {}
  MappedBlob(const MappedBlob&) = delete;
  MappedBlob& operator=(const MappedBlob&) = delete;
  ~MappedBlob() { ::munmap(address_, size_); }

  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(address_), size_};
  }

 private:
  void* address_;
  std::size_t size_;
};

}  // namespace

// The constructor is private, so make_shared cannot reach it; the store must live in a shared_ptr
// because make_scope calls shared_from_this.
std::shared_ptr<const BlobStore> BlobStore::create(fs::path root, ProjectLock lock) {
  return std::shared_ptr<const BlobStore>(new BlobStore(std::move(root), std::move(lock)));
}

fs::path BlobStore::path(const BlobId& id) const {
  std::string name = id.to_string();
  // For an id whose digits start "3fa4", this gives root/blobs/3f/3fa4… in full.
  return root_ / "blobs" / name.substr(0, 2) / name;
}

tl::expected<void, Error> BlobStore::verify_references(const BlobIdSet& ids) const {
  const std::vector<BlobId> list(ids.begin(), ids.end());
  // A limit of 1 stops at the first missing file in ascending id order, and std::set iterates in
  // ascending order as missing requires.
  auto first_missing = TRY(presence_.missing(list, 1));
  if (!first_missing.empty()) return make_unexpected(Error::BlobNotFound{first_missing.front()});
  return {};
}

tl::expected<Blobs, Error> BlobStore::scope(BlobIdSet ids, PendingBlobs pending) const {
  return make_scope(std::make_shared<const BlobIdSet>(std::move(ids)), std::move(pending));
}

tl::expected<Blobs, Error> BlobStore::make_scope(std::shared_ptr<const BlobIdSet> ids,
                                                 PendingBlobs pending) const {
  // References are checked in a full pass before any hashing, so an unreferenced pending blob
  // reports that error even when its bytes would also mismatch.
  for (const auto& [id, bytes] : pending) {
    if (!ids->count(id)) {
      return make_unexpected(
          Error::invalid_data(fmt::format("available blob {} is not referenced by the state", id)));
    }
  }
  for (const auto& [id, bytes] : pending) {
    if (BlobId::for_bytes(bytes) != id) {
      return make_unexpected(Error::invalid_data(fmt::format("blob {} has mismatched bytes", id)));
    }
  }
  // The set already iterates in ascending order with each id once, which is the order
  // BlobPresence::missing needs.
  auto list = std::make_shared<const std::vector<BlobId>>(ids->begin(), ids->end());
  return Blobs(std::make_shared<const Blobs::Scope>(
      Blobs::Scope{shared_from_this(), std::move(ids), std::move(list), std::move(pending)}));
}

tl::expected<Blobs, Error> BlobStore::durable_scope(BlobIdSet ids) const {
  Blobs blobs = TRY(scope(std::move(ids)));
  auto first_missing = TRY(presence_.missing(blobs.id_list(), 1));
  if (!first_missing.empty()) return make_unexpected(Error::BlobNotFound{first_missing.front()});
  return blobs;
}

tl::expected<void, Error> BlobStore::persist(const Blobs& blobs) const {
  // Blob files are never rewritten: only the missing ones are published.
  std::vector<BlobId> missing_ids = TRY(presence_.missing(blobs.id_list(), blobs.id_list().size()));
  for (const auto& id : missing_ids) {
    auto pending = blobs.pending().find(id);
    if (pending == blobs.pending().end()) return make_unexpected(Error::BlobNotFound{id});
    // Whatever happens to the publication, the folder's times no longer vouch for what was seen.
    presence_.forget_folder(id);
    TRY(durability::publish(path(id), pending->second));
  }
  return {};
}

void BlobStore::remove_leftovers(const BlobIdSet* referenced) const {
  std::error_code ec;
  for (fs::directory_iterator sub(root_ / "blobs", ec), end; !ec && sub != end; sub.increment(ec)) {
    const std::string prefix = sub->path().filename().string();
    bool removed = false;
    std::error_code list_ec;
    for (fs::directory_iterator file(sub->path(), list_ec); !list_ec && file != end;
         file.increment(list_ec)) {
      const std::string name = file->path().filename().string();
      bool leftover = durability::is_temporary_name(name);
      if (!leftover && referenced != nullptr) {
        // Only the file that path() gives for its id is a blob file: another spelling of an id,
        // or an id in another subfolder, is not the store's.
        auto id = BlobId::parse(name);
        // The round-trip comparison rejects any name that parses but is not spelled the way path()
        // spells it.
        leftover = id && id->to_string() == name && name.compare(0, 2, prefix) == 0 &&
                   prefix.size() == 2 && !referenced->count(*id);
      }
      // A failed unlink leaves the file in place, and `removed` counts only files that were
      // actually removed.
      if (leftover && ::unlink(file->path().c_str()) == 0) removed = true;
    }
    // The subfolder changed under what the presence memory saw of it.
    if (removed) {
      // The two-digit prefix is padded with 62 zeros so that forget_folder picks this subfolder's
      // slot; a prefix that is not two hex digits does not parse and is skipped.
      if (auto id = BlobId::parse(prefix + std::string(62, '0'))) presence_.forget_folder(*id);
    }
  }
}

tl::expected<Blobs, Error> Blobs::derive(BlobIdSet ids, NewBlobs new_blobs) const {
  PendingBlobs pending;
  for (const auto& [id, bytes] : scope_->pending) {
    // Only pending blobs still in `ids` are carried over, so dropped ones cannot trigger the "not
    // referenced" error.
    if (ids.count(id)) pending.emplace(id, bytes);
  }
  for (auto& [id, bytes] : new_blobs)
    pending.insert_or_assign(id, std::move(bytes));
  return scope_->store->scope(std::move(ids), std::move(pending));
}

Blobs Blobs::without_pending() const {
  // With nothing pending, the same shared scope is returned instead of a copy.
  if (scope_->pending.empty()) return *this;
  return Blobs(std::make_shared<const Scope>(Scope{scope_->store, scope_->ids, scope_->list, {}}));
}

tl::expected<Bytes, Error> Blobs::read(const BlobId& id) const {
  if (!contains(id)) return make_unexpected(Error::BlobNotFound{id});
  // Pending bytes are checked first, so a blob that is not yet published can still be read.
  if (auto it = scope_->pending.find(id); it != scope_->pending.end()) return it->second;
  return blobs::map_or_read(scope_->store->path(id));
}

namespace blobs {

tl::expected<Bytes, Error> map_or_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(Error::io_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return make_unexpected(Error::io_errno(errno));
  auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file returns an empty buffer.
  if (size == 0) return Bytes();
  if (size >= kMapThreshold) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) return make_unexpected(Error::io_errno(errno));
    auto mapped = std::make_shared<const MappedBlob>(address, size);
    auto view = mapped->bytes();
    // Bytes shares ownership of the mapping, which stays valid after the descriptor closes.
    return Bytes(std::move(mapped), view);
  }
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(Error::io_errno(errno));
    }
    // If the file shrank while it was read, the early end of file leaves the buffer trimmed to the
    // bytes actually read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return Bytes(std::move(bytes));
}

}  // namespace blobs
}  // namespace tovana::storage
