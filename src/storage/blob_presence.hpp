#pragma once
// Which blob files exist, answered without looking at every file on every save.
//
// A save must notice a blob file that was removed by hand before it writes a state that references
// it, and a project holds tens of thousands of them. The presence memory keeps, for each `blobs/xx`
// subfolder, the ids seen there together with the subfolder's stamp (device, inode, modification
// and change times) at the moment they were seen. Removing, adding or renaming a file changes the
// subfolder's times, so while its stamp is unchanged the ids seen there are still there, and a
// check costs one lookup of the subfolder instead of one per file.
//
// Times are only trusted where a later change must give different ones: on file systems that take
// their times from this machine's clock, for a stamp older than the clock reading taken before
// the subfolder was looked at, by at least the time step the file system records. A subfolder
// changed so recently that another change could still carry the same times is looked at again on
// the next check, and so is one that the store has just published into. On file systems of other
// machines (network and user-space file systems) nothing is remembered.

#include "base/try.hpp"
#include "storage/error.hpp"
#include "storage/ids.hpp"

#include <sys/types.h>
#include <array>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tovana::storage {

class BlobPresence {
 public:
  // `blobs` is the project's blob folder, which need not exist yet.
  explicit BlobPresence(std::filesystem::path blobs);
  BlobPresence(const BlobPresence&) = delete;
  BlobPresence& operator=(const BlobPresence&) = delete;

  // The ids whose files are missing, ascending, at most `limit` of them, of `ids` (ascending,
  // each once). Blocking.
  tl::expected<std::vector<BlobId>, Error> missing(std::span<const BlobId> ids,
                                                   std::size_t limit) const;
  // Drops what is remembered of the subfolder that holds `id`: the store calls it after
  // publishing into that subfolder, whose new times prove nothing about the files seen before.
  void forget_folder(const BlobId& id) const;

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
  };
  struct Folder {
    Stamp stamp;
    // Ascending.
    std::shared_ptr<const std::vector<BlobId>> present;
  };

  std::filesystem::path blobs_;
  bool remembers_;  // whether the file system takes its times from this machine's clock
  mutable std::mutex lock_;
  mutable std::array<std::optional<Folder>, 256> folders_;  // guarded by lock_
};

}  // namespace tovana::storage
