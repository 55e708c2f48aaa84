#pragma once
// Durable publishing: project files are never written in place. The bytes go in full to a
// temporary file beside the target, are flushed to the device, and the temporary file is renamed
// onto the target, whose folder entry is flushed as well. A reader sees either the old file or the
// complete new one, and once publish has returned the new file survives a crash or power loss.
//
// Callers rely on what a crash can leave behind: a stray ".tmp" file beside the target, which is
// harmless, and which whoever alone publishes into the folder may remove (remove_temporaries).
// The target is never removed before the rename replaces it, so a crash never leaves a target path
// without a file.

#include "base/try.hpp"
#include "storage/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace tovana::storage::durability {

// The system calls that publishing makes where a disk can fail it, replaceable so that tests can
// make each of them fail. Each returns what the system call returns and sets errno on failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  // The data flush: F_FULLFSYNC on macOS, fdatasync elsewhere; also used on folders.
  virtual int sync(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int mkdir(const char* path, mode_t mode);
  // Closes the published file; on some file systems this is where a failed write shows.
  virtual int close(int fd);

  // The real calls.
  static FileOps& system();
};

// Writes `bytes` durably under `target` with permission bits 0600. Creates the target's folder and
// any missing folders above it (0777 before the file-creation mask), and flushes the parent of each
// folder it creates so that the new folders survive power loss too. No temporary file is left
// behind when it fails before the rename, and the target is then as it was. Once the rename has
// happened the new file is in place whatever follows: the folder is flushed even when closing the
// file failed, and that failure is reported after the flush.
tl::expected<void, Error> publish(const std::filesystem::path& target,
                                  std::span<const std::uint8_t> bytes,
                                  FileOps& ops = FileOps::system());

// A publication in two steps, for a caller with other work to finish before the file may appear:
// prepare writes and flushes the temporary file, commit renames it onto the target and flushes
// the folder, exactly as publish does. A prepared publication that is not committed removes its
// temporary file when it goes.
class Publication {
 public:
  // Everything publish does before the rename, with the same failures.
  static tl::expected<Publication, Error> prepare(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  FileOps& ops = FileOps::system());
  // prepare for a file whose first bytes depend on the rest, a checksum of it, which the caller
  // may reckon beside the writing: `rest` goes to the file first, after room for `head_size`
  // bytes, then what `head` returns (head_size bytes, or its failure, which fails the
  // preparation) in front. The file then holds the same bytes as prepare of head and rest.
  static tl::expected<Publication, Error> prepare_head_last(
      const std::filesystem::path& target, std::size_t head_size,
      std::span<const std::uint8_t> rest,
      const std::function<tl::expected<std::vector<std::uint8_t>, Error>()>& head,
      FileOps& ops = FileOps::system());
  Publication(Publication&& other) noexcept;
  Publication& operator=(Publication&&) = delete;
  Publication(const Publication&) = delete;
  ~Publication();

  // Everything publish does from the rename on. At most once.
  tl::expected<void, Error> commit();

 private:
  Publication(std::filesystem::path target, std::filesystem::path temp, int fd, FileOps& ops)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), ops_(&ops) {}
  // Creates the folders and the temporary file.
  static tl::expected<Publication, Error> open(const std::filesystem::path& target, FileOps& ops);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_;  // -1 once committed or moved from
  FileOps* ops_;
};

// Creates `folder` and every missing folder above it (0777 before the file-creation mask), then
// flushes the parent of each folder it made, so that they survive power loss. Folders that exist
// already are fine.
tl::expected<void, Error> create_folders(const std::filesystem::path& folder,
                                         FileOps& ops = FileOps::system());

// Whether `name` is one of the temporary file names that publish and prepare make: ".tmp" and six
// letters or digits.
bool is_temporary_name(std::string_view name);

// Removes the temporary files of publications in `folder` (not in its subfolders): those of
// processes that ended between writing one and its rename. Only while nothing publishes into the
// folder, which the caller makes sure of. Removal is not flushed, and a file that cannot be
// removed stays: either way it is only left over as before.
void remove_temporaries(const std::filesystem::path& folder);

// Flushes the folder that holds `path`, committing its entries. A path without a folder part has
// nothing to flush.
tl::expected<void, Error> sync_parent(const std::filesystem::path& path,
                                      FileOps& ops = FileOps::system());

}  // namespace tovana::storage::durability
