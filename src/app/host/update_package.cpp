/*
 * Unpacks a gzip tar into a fresh staging folder beside the installed tree, then swaps that folder
 * into place. install_package names the folder with beside() and unpacks into it through unpack().
 * unpack() checks each entry's path and type and writes regular files with write_entry(), and a
 * running byte total is threaded by reference through every write. The Staging guard then removes
 * whatever is at the staging path unless it has become the tree.
 */
#include "app/host/update_package.hpp"

#include "base/descriptor.hpp"
#include "base/hex.hpp"
#include "base/panic.hpp"
#include "base/try.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace tovana::app {

namespace fs = std::filesystem;

namespace {

// Frees the libarchive reader on every return from unpack.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Removes a working folder unless it was handed on.
struct Staging {
  fs::path path;
  bool keep = false;
  // Removal errors are caught in ec and not reported.
  ~Staging() {
    if (keep || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Error refused(std::string why) {
  return Error(fmt::format("the update package is refused: {}", why));
}

// The entry's path as a relative path inside the tree, or an error naming it.
tl::expected<fs::path, Error> entry_path(const char* name) {
  if (name == nullptr || *name == '\0') return tl::make_unexpected(refused("an entry has no name"));
  fs::path p(name);
  if (p.is_absolute()) return tl::make_unexpected(refused(fmt::format("absolute path {}", name)));
  fs::path out;
  // Each component is checked on its own, so "a/../b" is refused even though it stays inside the
  // tree. "." and the empty component of a trailing slash are dropped, so "./bin/" becomes "bin"
  // and "./" becomes empty.
  for (const fs::path& part : p) {
    if (part == "..")
      return tl::make_unexpected(refused(fmt::format("path {} leaves the tree", name)));
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

tl::expected<void, Error> write_entry(archive* a, const fs::path& target, mode_t mode,
                                      std::uint64_t& total) {
  // O_EXCL refuses an existing path, so an archive naming the same file twice fails on the second
  // entry, and O_NOFOLLOW refuses a symlink as the last component. The mode keeps only the 0755
  // bits and adds owner read and write: 0644 stays 0644, 0 becomes 0600 and 4755 becomes 0755. The
  // umask still applies.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        (mode & 0755) | 0600);
  if (fd < 0) {
    return tl::make_unexpected(
        Error(fmt::format("could not write {}: {}", target.string(), base::system_message(errno))));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  std::array<char, 1 << 16> buffer;
  for (;;) {
    // archive_read_data returns 0 at the end of the current entry and a negative value on a read
    // or decompression error.
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) return tl::make_unexpected(refused(archive_error_string(a)));
    // total runs across all entries, so the limit bounds the whole package. It is checked before
    // the piece is written.
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxUnpackedBytes) {
      return tl::make_unexpected(
          refused(fmt::format("it unpacks to more than {} bytes", kMaxUnpackedBytes)));
    }
    const auto wrote =
        base::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!wrote) {
      return tl::make_unexpected(Error(fmt::format("could not write {}: {}", target.string(),
                                                   base::system_message(wrote.error))));
    }
  }
}

tl::expected<void, Error> unpack(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return tl::make_unexpected(Error("could not read the update package"));
  // Only gzip and tar are enabled, so any other archive fails to open or to yield its first
  // header.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return tl::make_unexpected(refused(archive_error_string(a.get())));
  }
  std::size_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return tl::make_unexpected(refused(archive_error_string(a.get())));
    // Every header counts toward the limit, folders included.
    if (++entries > kMaxPackageEntries) {
      return tl::make_unexpected(
          refused(fmt::format("it holds more than {} entries", kMaxPackageEntries)));
    }
    const char* name = archive_entry_pathname(entry);
    fs::path relative = TRY(entry_path(name));
    const mode_t type = archive_entry_filetype(entry);
    // Hard links, symlinks, devices and every other type refuse the whole package rather than
    // being skipped.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return tl::make_unexpected(refused(fmt::format("{} is neither a file nor a folder", name)));
    }
    // An entry whose path reduces to nothing is accepted only as the root folder itself.
    if (relative.empty()) {
      if (type == AE_IFDIR) continue;  // the root itself, "./"
      return tl::make_unexpected(refused("an entry has no name"));
    }
    const fs::path target = into / relative;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
    }
    if (ec) {
      return tl::make_unexpected(
          Error(fmt::format("could not make the folder of {}: {}", target.string(), ec.message())));
    }
    // Folders already exist from create_directories; only regular files have data to write.
    if (type == AE_IFREG) TRY(write_entry(a.get(), target, archive_entry_perm(entry), total));
  }
  // An archive with no entries is refused; one holding only "./" counts one entry and passes.
  if (entries == 0) return tl::make_unexpected(refused("it is empty"));
  return {};
}

}  // namespace

fs::path beside(const fs::path& tree, std::string_view what) {
  if (sodium_init() < 0) base::panic("libsodium could not be initialised");
  std::array<std::uint8_t, 8> random{};
  randombytes_buf(random.data(), random.size());
  fs::path clean = tree.lexically_normal();
  // A trailing slash leaves an empty filename after normalising, so the parent is taken instead.
  // "/opt/app/" and "/opt/app" both give "app.update-<hex>" in "/opt", the same folder, so the
  // final rename stays on one file system.
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() /
         fmt::format("{}.{}-{}", clean.filename().string(), what, base::to_hex(random));
}

tl::expected<void, Error> install_package(const fs::path& package, const fs::path& tree) {
  Staging staging{beside(tree, "update")};
  std::error_code ec;
  // create_directory returns false when the name already exists, and that is refused along with a
  // real error, so unpacking never mixes into an existing folder.
  if (!fs::create_directory(staging.path, ec) || ec) {
    return tl::make_unexpected(
        Error(fmt::format("could not make a folder beside {}: {}", tree.string(), ec.message())));
  }
  TRY(unpack(package, staging.path));
  // With no tree yet, a plain rename moves the unpacked folder into place, and keep stops the
  // guard from deleting it.
  if (!fs::exists(tree, ec)) {
    if (::rename(staging.path.c_str(), tree.c_str()) != 0) {
      return tl::make_unexpected(
          Error(fmt::format("could not put the update in place: {}", base::system_message(errno))));
    }
    staging.keep = true;
    return {};
  }
  // One exchange: the tree path names the new tree, the staging path the old one, which the
  // staging guard then removes.
  if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) != 0) {
    // A failed exchange moves neither folder, so the old tree stays and the guard removes only the
    // unpacked one.
    return tl::make_unexpected(
        Error(fmt::format("could not put the update in place: {}", base::system_message(errno))));
  }
  return {};
}

}  // namespace tovana::app
