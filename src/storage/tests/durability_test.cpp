/*
 * Tests `durability::publish` and `Publication`. Each writes the bytes to a temporary file in the
 * target's folder, renames it onto the target and flushes the folders whose entries changed.
 * `FaultyOps` replaces the file calls. It fails one kind of call, cuts every write to 3 bytes so
 * that short writes must be finished, and records the inodes of the folders it syncs. Each failure
 * case then checks that the target keeps its previous bytes and that no temporary file remains.
 * One test forks a child to provoke a real write failure through the file size limit.
 */
#include "storage/durability.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_file;
using testing::temp_files;
using testing::TempDir;
using testing::write_file;

// The mask keeps permission, setuid, setgid and sticky bits, so comparing with 0600 also shows
// that none of the extra bits is set.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Folders are compared by inode because `FaultyOps` knows only a file descriptor when it records a
// sync.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(Publish, CreatesTheFolderChainAndAPrivateFile) {
  TempDir dir;
  fs::path target = dir / "a/b/c/file.bin";
  // None of a, b or c exists yet, so `publish` creates the whole chain.
  ASSERT_TRUE(durability::publish(target, bytes_of("hello")));
  EXPECT_EQ(read_file(target), bytes_of("hello"));
  // The file is readable and writable by its owner only.
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
}

TEST(Publish, ReplacesAnExistingFileWholeAndWritesEmptyFiles) {
  TempDir dir;
  fs::path target = dir / "file.bin";
  write_file(target, std::vector<std::uint8_t>(1000, 'x'));
  // The 1000 bytes become 5, so the file is replaced whole rather than overwritten in place.
  ASSERT_TRUE(durability::publish(target, bytes_of("short")));
  EXPECT_EQ(read_file(target), bytes_of("short"));
  // Empty bytes still produce a target that exists, with size 0.
  ASSERT_TRUE(durability::publish(target, {}));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(Publish, RefusesAPathWithoutFolder) {
  // The relative name has no folder part, so it is refused before any file work.
  auto r = durability::publish("file.bin", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid storage data: published path has no parent");
}

// Fails one kind of call with ENOSPC and records which folders were flushed.
class FaultyOps : public durability::FileOps {
 public:
  enum class Fail { kNothing, kWrite, kSync, kRename, kClose };
  explicit FaultyOps(Fail fail) : fail_(fail) {}

  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The comma expression sets errno, then returns -1, the way a failing system call does.
    if (fail_ == Fail::kWrite) return errno = ENOSPC, -1;
    // Short writes must be finished by the caller.
    return FileOps::write(fd, data, std::min<std::size_t>(size, 3));
  }
  int sync(int fd) override {
    // `fstat` tells folder descriptors from file descriptors. Folder syncs are always recorded and
    // passed through, and only file syncs fail under `kSync`.
    struct stat st;
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      synced_folders.insert(st.st_ino);
    } else if (fail_ == Fail::kSync) {
      return errno = EIO, -1;
    }
    return FileOps::sync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (fail_ == Fail::kRename) return errno = EXDEV, -1;
    return FileOps::rename(from, to);
  }
  // Closes the file, then reports a failure as a file system that writes back on close would.
  int close(int fd) override {
    // The real close always runs first, so a reported failure leaks no descriptor.
    FileOps::close(fd);
    if (fail_ == Fail::kClose) return errno = EIO, -1;
    return 0;
  }

  std::set<ino_t> synced_folders;

 private:
  Fail fail_;
};

TEST(Publish, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    FaultyOps::Fail fail;
    std::string text;
  };
  // `kClose` is left out because a close failure after the rename leaves the new bytes in place.
  // It is tested on its own.
  for (const auto& c : std::vector<Case>{{FaultyOps::Fail::kWrite, "No space left on device"},
                                         {FaultyOps::Fail::kSync, "Input/output error"},
                                         {FaultyOps::Fail::kRename, "Invalid cross-device link"}}) {
    TempDir dir;
    fs::path target = dir / "state-b.tvn";
    write_file(target, bytes_of("previous"));
    FaultyOps ops(c.fail);
    auto r = durability::publish(target, bytes_of("next state"), ops);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Io>());
    // Each message begins with the system error text of the failed call.
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    EXPECT_EQ(read_file(target), bytes_of("previous"));
    EXPECT_TRUE(temp_files(dir.path()).empty());
  }
}

TEST(Publish, APreparedPublicationAppearsOnlyWhenCommitted) {
  TempDir dir;
  fs::path target = dir / "state-a.tvn";
  write_file(target, bytes_of("previous"));
  {
    // The prepared temporary file exists, but the target is untouched until commit. Dropping the
    // publication removes the temporary file.
    auto dropped = durability::Publication::prepare(target, bytes_of("dropped"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(temp_files(dir.path()).size(), 1u);
    EXPECT_EQ(read_file(target), bytes_of("previous"));
  }
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_EQ(read_file(target), bytes_of("previous"));

  FaultyOps ops(FaultyOps::Fail::kNothing);
  auto prepared = durability::Publication::prepare(target, bytes_of("next state"), ops);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->commit());
  EXPECT_EQ(read_file(target), bytes_of("next state"));
  // The target's folder already existed, so it is the only folder flushed.
  EXPECT_EQ(ops.synced_folders, std::set<ino_t>{inode_of(dir.path())});
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// The head written last gives the bytes of head and rest written in order, with short writes
// finished; a head that fails, like a write that fails, leaves the target and no temporary file.
TEST(Publish, AHeadWrittenLastGivesTheSameFile) {
  TempDir dir;
  fs::path target = dir / "state-a.tvn";
  write_file(target, bytes_of("previous"));
  auto head = [] { return tl::expected<std::vector<std::uint8_t>, Error>(bytes_of("head:")); };
  FaultyOps ops(FaultyOps::Fail::kNothing);
  // 5 is the size of "head:". Its room is left at the front, the rest is written, and the head is
  // filled in last.
  auto prepared =
      durability::Publication::prepare_head_last(target, 5, bytes_of("the rest"), head, ops);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(prepared->commit());
  EXPECT_EQ(read_file(target), bytes_of("head:the rest"));

  auto failing = [] {
    return tl::expected<std::vector<std::uint8_t>, Error>(
        make_unexpected(Error::invalid_data("no head")));
  };
  // The head's own error comes back unchanged, without the I/O wrapping.
  auto refused = durability::Publication::prepare_head_last(target, 5, bytes_of("x"), failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid storage data: no head");
  FaultyOps no_space(FaultyOps::Fail::kWrite);
  EXPECT_FALSE(
      durability::Publication::prepare_head_last(target, 5, bytes_of("x"), head, no_space));
  // The target still holds the bytes of the earlier successful commit.
  EXPECT_EQ(read_file(target), bytes_of("head:the rest"));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(Publish, AFailedCloseAfterTheRenameStillFlushesTheFolderAndIsReported) {
  TempDir dir;
  fs::path target = dir / "state-a.tvn";
  write_file(target, bytes_of("previous"));
  FaultyOps ops(FaultyOps::Fail::kClose);
  auto r = durability::publish(target, bytes_of("next state"), ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>());
  EXPECT_EQ(r.error().message().rfind("Input/output error", 0), 0u) << r.error().message();
  // The new file had taken the target's name: its folder entry was flushed all the same.
  EXPECT_EQ(read_file(target), bytes_of("next state"));
  EXPECT_EQ(ops.synced_folders, std::set<ino_t>{inode_of(dir.path())});
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(Publish, AFailedWriteNamesTheTemporaryFile) {
  TempDir dir;
  FaultyOps ops(FaultyOps::Fail::kWrite);
  auto r = durability::publish(dir / "x", bytes_of("x"), ops);
  ASSERT_FALSE(r);
  // The message names the temporary file, which sits directly in the target's folder with a name
  // starting with .tmp. `source()` carries the system error text.
  EXPECT_NE(r.error().message().find(dir.path().string() + "/.tmp"), std::string::npos);
  EXPECT_EQ(r.error().source(), "No space left on device");
}

TEST(Publish, FlushesTheParentOfEveryFolderItCreates) {
  TempDir dir;
  fs::create_directories(dir / "blobs");
  FaultyOps ops(FaultyOps::Fail::kNothing);
  ASSERT_TRUE(durability::publish(dir / "blobs/3f/deep/blob", bytes_of("blob"), ops));
  // blobs/3f was made in blobs, blobs/3f/deep in blobs/3f; the file's entry is in blobs/3f/deep.
  EXPECT_EQ(ops.synced_folders,
            (std::set<ino_t>{inode_of(dir / "blobs"), inode_of(dir / "blobs/3f"),
                             inode_of(dir / "blobs/3f/deep")}));

  // Into an existing folder only that folder is flushed.
  FaultyOps again(FaultyOps::Fail::kNothing);
  ASSERT_TRUE(durability::publish(dir / "blobs/3f/deep/other", bytes_of("blob"), again));
  // Nothing was created this time, so only the folder holding the new entry is flushed.
  EXPECT_EQ(again.synced_folders, std::set<ino_t>{inode_of(dir / "blobs/3f/deep")});
}

TEST(Publish, FlushesTheCurrentFolderWhenItCreatesAFolderInIt) {
  TempDir dir;
  fs::path previous = fs::current_path();
  // The current folder is restored before any assertion, so a failing assertion cannot leave the
  // test process in the temporary folder.
  fs::current_path(dir.path());
  FaultyOps ops(FaultyOps::Fail::kNothing);
  auto r = durability::publish("project/blobs/blob", bytes_of("blob"), ops);
  fs::current_path(previous);
  ASSERT_TRUE(r) << r.error().message();
  // project's entry is in the current folder, blobs' in project, the file's in blobs.
  EXPECT_EQ(ops.synced_folders, (std::set<ino_t>{inode_of(dir.path()), inode_of(dir / "project"),
                                                 inode_of(dir / "project/blobs")}));
}

// A real write failure: the file size limit makes write() fail with EFBIG in a child process.
TEST(Publish, AFileSizeLimitLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "blob";
  write_file(target, bytes_of("previous"));
  // The file size limit is set in a forked child so that it does not bind the test process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 100000 bytes cannot fit under a 4096-byte limit.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = durability::publish(target, std::vector<std::uint8_t>(100000, 7));
    ::_exit(!r && r.error().is<Error::Io>() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), bytes_of("previous"));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

}  // namespace
}  // namespace tovana::storage
