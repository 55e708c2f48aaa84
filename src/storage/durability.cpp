/*
 * Publishes files durably using POSIX calls. Publication::open makes any missing folders through
 * create_folders and creates an exclusive temporary file beside the target. prepare or
 * prepare_head_last then fill that file and flush it, and commit renames it onto the target and
 * flushes the parent folder. The calls a test may want to fail go through FileOps, while open,
 * lseek, stat and unlink are called directly. A Publication owns its descriptor until commit, a
 * move or destruction; the destructor closes the descriptor and unlinks the temporary file, so a
 * failure between open and the rename leaves no temporary file.
 */
#include "storage/durability.hpp"

#include "base/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tovana::storage::durability {
namespace fs = std::filesystem;
namespace {

// After this many EEXIST results in a row, open reports the last one instead of trying another
// name.
constexpr int kNameAttempts = 128;

// Reads errno, so it must be called before any other call can overwrite the failing call's value.
Error last_io_error() {
  return Error::io_errno(errno);
}

// Six characters drawn from the 62 letters and digits.
std::string temp_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded once, so concurrent publications share no generator state and
  // need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Indexes 0 to 61 cover the 62 characters; the array's terminating NUL at index 62 is never
  // picked.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i)
    name += kAlphabet[pick(engine)];
  return name;
}

// The close result is returned but errno is put back, so a caller reporting an earlier failure
// still sees that failure's errno.
int close_retaining_errno(int fd, FileOps& ops) {
  int saved = errno;
  int r = ops.close(fd);
  errno = saved;
  return r;
}

}  // namespace

// Mirrors temp_name: 4 + 6 = 10 characters, so ".tmpA3x9Qz" matches while ".tmp12345" (9
// characters) and ".tmpab-cde" do not.
bool is_temporary_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 4) != ".tmp") return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void remove_temporaries(const fs::path& folder) {
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop quietly, and unlink failures are
  // ignored.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temporary_name(it->path().filename().native())) ::unlink(it->path().c_str());
  }
}

// A new folder's entry lives in its parent: without flushing the parent a power loss could take
// the folder, and everything published into it, away again.
tl::expected<void, Error> create_folders(const fs::path& folder, FileOps& ops) {
  // Collects paths upward until stat finds one that exists. For a/b/c with only a present, missing
  // ends up as [a/b/c, a/b].
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return make_unexpected(last_io_error());
    missing.push_back(p);
    // A root is its own parent, so the walk stops there instead of looping.
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> created;
  // Creates folders top down, so each parent exists before its child. EEXIST means someone else
  // made the folder in between; it is accepted but not flushed, since this call did not create it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (ops.mkdir(it->c_str(), 0777) == 0) {
      created.push_back(*it);
    } else if (errno != EEXIST) {
      return make_unexpected(last_io_error());
    }
  }
  for (const auto& p : created) {
    // A relative folder without a folder part was made in the current folder.
    TRY(sync_parent(p.has_parent_path() ? p : fs::path(".") / p, ops));
  }
  return {};
}

namespace {

// write may take fewer bytes than offered, so the loop advances past what was written. A zero
// return with bytes left becomes EIO so the loop cannot spin.
tl::expected<void, Error> write_all(int fd, std::span<const std::uint8_t> bytes, FileOps& ops,
                                    const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(Error::io_at(errno, path));
    }
    if (n == 0) return make_unexpected(Error::io_at(EIO, path));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Retries only EINTR; any other failure is returned at once.
tl::expected<void, Error> sync_fd(int fd, FileOps& ops) {
  while (ops.sync(fd) != 0) {
    if (errno != EINTR) return make_unexpected(last_io_error());
  }
  return {};
}

}  // namespace

ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileOps::sync(int fd) {
#if defined(__APPLE__)
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fdatasync(fd);
#endif
}

int FileOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}

int FileOps::mkdir(const char* path, mode_t mode) {
  return ::mkdir(path, mode);
}

int FileOps::close(int fd) {
  return ::close(fd);
}

FileOps& FileOps::system() {
  static FileOps ops;
  return ops;
}

// Opens the folder itself as a directory and flushes that descriptor. The flush result is returned
// and the close result is ignored.
tl::expected<void, Error> sync_parent(const fs::path& path, FileOps& ops) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return {};
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_unexpected(last_io_error());
  auto synced = sync_fd(fd, ops);
  ::close(fd);
  return synced;
}

tl::expected<Publication, Error> Publication::open(const fs::path& target, FileOps& ops) {
  fs::path folder = target.parent_path();
  // A bare file name has no folder to put the temporary file in or to flush.
  if (folder.empty()) return make_unexpected(Error::invalid_data("published path has no parent"));
  TRY(create_folders(folder, ops));

  fs::path temp;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST instead of reusing a name that is taken. For example, an
  // EEXIST on attempt 127 gives attempt + 1 == 128 and is reported.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / temp_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 == kNameAttempts)) {
      return make_unexpected(last_io_error());
    }
  }
  // From here on the temporary file goes with the publication on every failure.
  return Publication(target, std::move(temp), fd, ops);
}

tl::expected<Publication, Error> Publication::prepare(const fs::path& target,
                                                      std::span<const std::uint8_t> bytes,
                                                      FileOps& ops) {
  // On any failure the local publication is destroyed, which closes and unlinks the temporary
  // file.
  Publication publication = TRY(open(target, ops));
  TRY(write_all(publication.fd_, bytes, ops, publication.temp_));
  TRY(sync_fd(publication.fd_, ops));
  return publication;
}

// rest is written first at offset head_size, and head is called only once rest has been written.
// With head_size 52 and 1000 bytes of rest, rest fills bytes 52..1051, then head fills 0..51.
tl::expected<Publication, Error> Publication::prepare_head_last(
    const fs::path& target, std::size_t head_size, std::span<const std::uint8_t> rest,
    const std::function<tl::expected<std::vector<std::uint8_t>, Error>()>& head, FileOps& ops) {
  Publication publication = TRY(open(target, ops));
  const int fd = publication.fd_;
  auto seek = [&](std::size_t offset) -> tl::expected<void, Error> {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return make_unexpected(Error::io_at(errno, publication.temp_));
    }
    return {};
  };
  TRY(seek(head_size));
  TRY(write_all(fd, rest, ops, publication.temp_));
  const std::vector<std::uint8_t> front = TRY(head());
  TOVANA_ASSERT(front.size() == head_size);
  TRY(seek(0));
  TRY(write_all(fd, front, ops, publication.temp_));
  TRY(sync_fd(fd, ops));
  return publication;
}

Publication::Publication(Publication&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      ops_(other.ops_) {
  // The moved-from object must not close or unlink the file now owned by this one.
  other.fd_ = -1;
}

Publication::~Publication() {
  // A negative fd_ means committed or moved from, so there is nothing to clean up.
  if (fd_ < 0) return;
  close_retaining_errno(fd_, *ops_);
  ::unlink(temp_.c_str());
}

tl::expected<void, Error> Publication::commit() {
  // A second commit trips this assertion, because the first one set fd_ to -1.
  TOVANA_ASSERT(fd_ >= 0);
  FileOps& ops = *ops_;
  // rename replaces the target atomically, so the old file stays in place until the new one
  // takes its name.
  if (ops.rename(temp_.c_str(), target_.c_str()) != 0) {
    // The error is captured before close and unlink run, because they could change errno.
    Error error = last_io_error();
    close_retaining_errno(fd_, ops);
    fd_ = -1;
    ::unlink(temp_.c_str());
    return make_unexpected(std::move(error));
  }
  // The file is published now, so its folder entry is flushed whatever closing it says. (Linux
  // closes the descriptor even when close reports EINTR.)
  const int fd = fd_;
  // fd_ is cleared before closing so that the destructor neither closes again nor unlinks the
  // temporary path, which has already been renamed away.
  fd_ = -1;
  std::optional<Error> close_failure;
  // EINTR from close is not treated as a failure.
  if (ops.close(fd) != 0 && errno != EINTR) close_failure = last_io_error();
  auto synced = sync_parent(target_, ops);
  // A close failure takes precedence over the flush result, but only after the flush has run.
  if (close_failure) return make_unexpected(std::move(*close_failure));
  return synced;
}

tl::expected<void, Error> publish(const fs::path& target, std::span<const std::uint8_t> bytes,
                                  FileOps& ops) {
  Publication publication = TRY(Publication::prepare(target, bytes, ops));
  return publication.commit();
}

}  // namespace tovana::storage::durability
