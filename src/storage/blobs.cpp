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

// From this many ids in one subfolder on, listing the subfolder is cheaper than a lookup per id.
constexpr std::size_t kListFrom = 16;

// A blob file name back to its id; none for anything else in a blob folder (temporary files).
// Folder listings parse every name, so this avoids the general hex parser.
std::optional<BlobId> blob_name(const char* name) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  base::Hash256 hash;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    int high = digit(name[2 * i]);
    if (high < 0) return std::nullopt;
    int low = digit(name[2 * i + 1]);
    if (low < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (name[64] != '\0') return std::nullopt;
  return BlobId::from_hash(hash);
}

tl::expected<bool, Error> file_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return make_unexpected(Error::io_errno(errno));
}

}  // namespace

tl::expected<std::vector<BlobId>, Error> BlobStore::missing(const BlobIdSet& ids,
                                                            std::size_t limit) const {
  std::vector<BlobId> out;
  for (auto run = ids.begin(); run != ids.end() && out.size() < limit;) {
    // The ids of one subfolder are adjacent, since they share their first byte.
    auto run_end = run;
    std::size_t count = 0;
    while (run_end != ids.end() && run_end->bytes()[0] == run->bytes()[0])
      ++run_end, ++count;

    std::optional<std::vector<BlobId>> listed;
    if (count >= kListFrom) {
      fs::path folder = path(*run).parent_path();
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
          ::close(fd);
          return make_unexpected(Error::io_errno(errno));
        }
        listed.emplace();
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
          if (auto id = blob_name(entry->d_name)) listed->push_back(*id);
        }
        int read_error = errno;
        ::closedir(dir);
        if (read_error != 0) return make_unexpected(Error::io_errno(read_error));
        std::sort(listed->begin(), listed->end());
      } else if (errno == ENOENT) {
        listed.emplace();
      } else {
        return make_unexpected(Error::io_errno(errno));
      }
    }
    for (; run != run_end && out.size() < limit; ++run) {
      bool present;
      if (listed) {
        present = std::binary_search(listed->begin(), listed->end(), *run);
      } else {
        present = TRY(file_exists(path(*run)));
      }
      if (!present) out.push_back(*run);
    }
    run = run_end;
  }
  return out;
}

std::shared_ptr<const BlobStore> BlobStore::create(fs::path root, ProjectLock lock) {
  return std::shared_ptr<const BlobStore>(new BlobStore(std::move(root), std::move(lock)));
}

fs::path BlobStore::path(const BlobId& id) const {
  std::string name = id.to_string();
  return root_ / "blobs" / name.substr(0, 2) / name;
}

tl::expected<void, Error> BlobStore::verify_references(const BlobIdSet& ids) const {
  auto first_missing = TRY(missing(ids, 1));
  if (!first_missing.empty()) return make_unexpected(Error::BlobNotFound{first_missing.front()});
  return {};
}

tl::expected<Blobs, Error> BlobStore::scope(BlobIdSet ids, PendingBlobs pending) const {
  for (const auto& [id, bytes] : pending) {
    if (!ids.count(id)) {
      return make_unexpected(
          Error::invalid_data(fmt::format("available blob {} is not referenced by the state", id)));
    }
  }
  for (const auto& [id, bytes] : pending) {
    if (BlobId::for_bytes(bytes) != id) {
      return make_unexpected(Error::invalid_data(fmt::format("blob {} has mismatched bytes", id)));
    }
  }
  return Blobs(std::make_shared<const Blobs::Scope>(
      Blobs::Scope{shared_from_this(), std::move(ids), std::move(pending)}));
}

tl::expected<Blobs, Error> BlobStore::durable_scope(BlobIdSet ids) const {
  TRY(verify_references(ids));
  return scope(std::move(ids));
}

tl::expected<void, Error> BlobStore::persist(const Blobs& blobs) const {
  // Blob files are never rewritten: only the missing ones are published.
  std::vector<BlobId> missing_ids = TRY(missing(blobs.ids(), blobs.ids().size()));
  for (const auto& id : missing_ids) {
    auto pending = blobs.pending().find(id);
    if (pending == blobs.pending().end()) return make_unexpected(Error::BlobNotFound{id});
    TRY(durability::publish(path(id), pending->second));
  }
  return {};
}

tl::expected<Blobs, Error> Blobs::derive(BlobIdSet ids, NewBlobs new_blobs) const {
  PendingBlobs pending;
  for (const auto& [id, bytes] : scope_->pending) {
    if (ids.count(id)) pending.emplace(id, bytes);
  }
  for (auto& [id, bytes] : new_blobs)
    pending.insert_or_assign(id, std::move(bytes));
  return scope_->store->scope(std::move(ids), std::move(pending));
}

tl::expected<Bytes, Error> Blobs::read(const BlobId& id) const {
  if (!contains(id)) return make_unexpected(Error::BlobNotFound{id});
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
  if (size == 0) return Bytes();
  if (size >= kMapThreshold) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) return make_unexpected(Error::io_errno(errno));
    auto mapped = std::make_shared<const MappedBlob>(address, size);
    auto view = mapped->bytes();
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
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return Bytes(std::move(bytes));
}

}  // namespace blobs
}  // namespace tovana::storage
