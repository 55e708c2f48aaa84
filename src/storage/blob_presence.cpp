#include "storage/blob_presence.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

namespace tovana::storage {
namespace fs = std::filesystem;
namespace {

// From this many unknown ids in one subfolder on, listing the subfolder is cheaper than a lookup
// per id.
constexpr std::size_t kListFrom = 16;

constexpr char kHex[] = "0123456789abcdef";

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

// The blob files of the subfolder `name` of the blob folder `blobs_fd`, ascending; none when the
// subfolder does not exist (any more).
tl::expected<std::vector<BlobId>, Error> list_folder(int blobs_fd, const char* name) {
  int fd = ::openat(blobs_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<BlobId>();
    return make_unexpected(Error::io_errno(errno));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return make_unexpected(Error::io_errno(errno));
  }
  std::vector<BlobId> listed;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (auto id = blob_name(entry->d_name)) listed.push_back(*id);
  }
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return make_unexpected(Error::io_errno(read_error));
  std::sort(listed.begin(), listed.end());
  return listed;
}

tl::expected<bool, Error> file_exists(int blobs_fd, const std::string& path) {
  struct stat st;
  if (::fstatat(blobs_fd, path.c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return make_unexpected(Error::io_errno(errno));
}

bool operator<(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}
bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The clock file times are taken from. The coarse clock is the one Linux stamps files with, so a
// change made after reading it cannot carry an earlier time. (Elsewhere nothing is remembered.)
timespec clock_now() {
  timespec now{};
#if defined(CLOCK_REALTIME_COARSE)
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  ::clock_gettime(CLOCK_REALTIME, &now);
#endif
  return now;
}

// The time step the file system records, judged from a time it recorded: a power of ten
// nanoseconds by the trailing zeros, two seconds (the coarsest there is) for whole seconds.
timespec time_step(const timespec& t) {
  if (t.tv_nsec == 0) return timespec{2, 0};
  long step = 1;
  for (long n = t.tv_nsec; n % 10 == 0; n /= 10)
    step *= 10;
  return timespec{0, step};
}

timespec minus(timespec a, const timespec& b) {
  a.tv_sec -= b.tv_sec;
  a.tv_nsec -= b.tv_nsec;
  if (a.tv_nsec < 0) a.tv_nsec += 1'000'000'000, --a.tv_sec;
  return a;
}

// Whether any change of the folder after `now` was read must give it other times than `t`.
bool settled(const timespec& t, const timespec& now) {
  return t < minus(now, time_step(t));
}

// File systems on this machine's disks or memory, whose times come from its clock.
bool local_times(const fs::path& folder) {
#if defined(__linux__)
  // The project folder exists whenever a store is made for it.
  struct statfs info;
  fs::path probe = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  if (::statfs(probe.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
      return true;
    default:
      return false;
  }
#else
  (void)folder;
  return false;
#endif
}

}  // namespace

BlobPresence::BlobPresence(fs::path blobs)
    : blobs_(std::move(blobs)), remembers_(local_times(blobs_)) {}

void BlobPresence::forget_folder(const BlobId& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  folders_[id.bytes()[0]].reset();
}

tl::expected<std::vector<BlobId>, Error> BlobPresence::missing(std::span<const BlobId> ids,
                                                               std::size_t limit) const {
  if (ids.empty() || limit == 0) return std::vector<BlobId>();
  // Each subfolder is looked up inside the blob folder, not along the whole path.
  const int blobs_fd = ::open(blobs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (blobs_fd < 0 && errno != ENOENT && errno != ENOTDIR) {
    return make_unexpected(Error::io_errno(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{blobs_fd};

  std::vector<BlobId> out;
  std::vector<BlobId> unknown;
  std::vector<BlobId> found;
  for (auto run = ids.begin(); run != ids.end() && out.size() < limit;) {
    // The ids of one subfolder are adjacent, since they share their first byte.
    const std::uint8_t first = run->bytes()[0];
    auto run_end = run;
    while (run_end != ids.end() && run_end->bytes()[0] == first)
      ++run_end;
    const char name[3] = {kHex[first >> 4], kHex[first & 15], '\0'};

    // The clock is read before the folder, so that the folder's times can be judged against it.
    const timespec now = clock_now();
    struct stat st;
    const int looked = blobs_fd < 0 ? (errno = ENOENT, -1) : ::fstatat(blobs_fd, name, &st, 0);
    if (looked != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return make_unexpected(Error::io_errno(errno));
      forget_folder(*run);
      for (; run != run_end && out.size() < limit; ++run)
        out.push_back(*run);
      run = run_end;
      continue;
    }
    Stamp stamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};

    std::shared_ptr<const std::vector<BlobId>> known;
    if (remembers_) {
      std::lock_guard<std::mutex> guard(lock_);
      const auto& remembered = folders_[first];
      if (remembered && remembered->stamp.device == stamp.device &&
          remembered->stamp.inode == stamp.inode && remembered->stamp.modified == stamp.modified &&
          remembered->stamp.changed == stamp.changed) {
        known = remembered->present;
      }
    }
    unknown.clear();
    if (known) {
      // Both are ascending: one walk along the two.
      auto seen = known->begin();
      for (auto it = run; it != run_end; ++it) {
        // Usually the two hold the same ids, so equality is tried before order.
        if (seen != known->end() && *seen == *it) {
          ++seen;
          continue;
        }
        while (seen != known->end() && *seen < *it)
          ++seen;
        if (seen == known->end() || !(*seen == *it)) unknown.push_back(*it);
      }
    } else {
      unknown.assign(run, run_end);
    }
    run = run_end;
    if (unknown.empty()) continue;

    found.clear();
    if (unknown.size() >= kListFrom) {
      auto listed = TRY(list_folder(blobs_fd, name));
      for (const BlobId& id : unknown) {
        if (std::binary_search(listed.begin(), listed.end(), id)) {
          found.push_back(id);
        } else if (out.size() < limit) {
          out.push_back(id);
        }
      }
    } else {
      for (const BlobId& id : unknown) {
        if (out.size() >= limit) break;
        bool present = TRY(file_exists(blobs_fd, std::string(name) + "/" + id.to_string()));
        if (present) {
          found.push_back(id);
        } else {
          out.push_back(id);
        }
      }
    }

    if (!remembers_ || found.empty()) continue;
    // What was found is true of the stamp read before it, but only a settled stamp is sure to
    // change with the next change of the folder.
    const bool sure = settled(stamp.modified, now) && settled(stamp.changed, now);
    std::lock_guard<std::mutex> guard(lock_);
    auto& remembered = folders_[first];
    if (!sure) {
      remembered.reset();
      continue;
    }
    auto present = std::make_shared<std::vector<BlobId>>();
    present->reserve((known ? known->size() : 0) + found.size());
    if (known) {
      std::merge(known->begin(), known->end(), found.begin(), found.end(),
                 std::back_inserter(*present));
    } else {
      *present = found;
    }
    remembered = Folder{stamp, std::move(present)};
  }
  return out;
}

}  // namespace tovana::storage
