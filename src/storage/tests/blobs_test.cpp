/*
 * Tests the blob store over a fresh, locked temporary project folder for each test. The fixture
 * makes the store, and `blob` builds bytes from text and names them with `BlobId::for_bytes`. The
 * tests cover how an id maps to its file path, and how `scope` and `derive` check pending bytes
 * against the referenced ids. They also cover how `persist`, `durable_scope` and
 * `verify_references` report the first missing file, how reads take pending bytes before files,
 * and how `map_or_read` maps large files but reads small ones.
 */
#include "storage/blobs.hpp"

#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class BlobStoreTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `store_`, so the folder exists when the store is made over it. The
  // lock from `session::lock_project` is dereferenced, so the fixture assumes taking it succeeds.
  BlobStoreTest() : store_(BlobStore::create(dir_.path(), *session::lock_project(dir_.path()))) {}

  // The id is derived from the bytes, so the same text always gives the same id, and bytes given
  // under another blob's id count as mismatched.
  static std::pair<BlobId, Bytes> blob(std::string_view text) {
    Bytes bytes(bytes_of(text));
    return {BlobId::for_bytes(bytes), bytes};
  }

  // Whether the process maps `path` right now.
  static bool mapped(const fs::path& path) {
    // Reads the Linux per-process mapping list. Any line that contains the path as a substring
    // counts as a mapping of it.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(path.string()) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  std::shared_ptr<const BlobStore> store_;
};

TEST_F(BlobStoreTest, PathsAreNamedByTheFullIdUnderItsFirstTwoDigits) {
  auto [id, bytes] = blob("page");
  std::string hex = id.to_string();
  // For an id whose text starts with 3f, the file is blobs/3f/<the whole id text>.
  EXPECT_EQ(store_->path(id), dir_ / "blobs" / hex.substr(0, 2) / hex);
}

TEST_F(BlobStoreTest, ScopeChecksPendingBytes) {
  auto [a, a_bytes] = blob("a");
  auto [b, b_bytes] = blob("b");
  EXPECT_TRUE(store_->scope({a}, {{a, a_bytes}}));

  // b has pending bytes, but the ids reference only a, so the scope is refused rather than keeping
  // bytes that nothing references.
  auto unreferenced = store_->scope({a}, {{b, b_bytes}});
  ASSERT_FALSE(unreferenced);
  EXPECT_EQ(
      unreferenced.error().message(),
      fmt::format("invalid storage data: available blob {} is not referenced by the state", b));

  // a is referenced, but the bytes given for it hash to b, so they are refused.
  auto mismatched = store_->scope({a}, {{a, b_bytes}});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(),
            fmt::format("invalid storage data: blob {} has mismatched bytes", a));

  // An unreferenced blob is reported before any mismatch.
  auto both = store_->scope({a}, {{a, b_bytes}, {b, a_bytes}});
  ASSERT_FALSE(both);
  EXPECT_EQ(
      both.error().message(),
      fmt::format("invalid storage data: available blob {} is not referenced by the state", b));
}

TEST_F(BlobStoreTest, DurableScopeNeedsEveryFile) {
  auto [a, a_bytes] = blob("a");
  // A plain scope needs no file on disk. `durable_scope` does, so it fails until `persist` writes
  // a's bytes.
  ASSERT_TRUE(store_->scope({a}));
  auto r = store_->durable_scope({a});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("blob {} was not found", a));
  ASSERT_TRUE(store_->persist(*store_->scope({a}, {{a, a_bytes}})));
  EXPECT_TRUE(store_->durable_scope({a}));
}

TEST_F(BlobStoreTest, PersistWritesOnlyMissingFiles) {
  auto [a, a_bytes] = blob("a");
  auto [b, b_bytes] = blob("b");
  // A file already under a's name is never rewritten, whatever it holds.
  fs::create_directories(store_->path(a).parent_path());
  write_file(store_->path(a), bytes_of("already there"));
  // a has both bytes and a file, and b only bytes. `persist` writes only b's file.
  auto scope = *store_->scope({a, b}, {{a, a_bytes}, {b, b_bytes}});
  ASSERT_TRUE(store_->persist(scope));
  EXPECT_EQ(read_file(store_->path(a)), bytes_of("already there"));
  EXPECT_EQ(read_file(store_->path(b)), bytes_of("b"));

  auto [c, c_bytes] = blob("c");
  // c has neither pending bytes nor a file, so `persist` names it as not found.
  auto missing = store_->persist(*store_->scope({a, c}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("blob {} was not found", c));
}

TEST_F(BlobStoreTest, FindsTheFirstMissingFileAmongMany) {
  // Enough ids in one subfolder that it is listed rather than looked up file by file, one
  // subfolder that does not exist, and a few ids in a subfolder of their own.
  auto id = [](std::uint8_t first, std::uint8_t last) {
    // Ids differ only in their first and last byte. Each group shares a first byte, so it is meant
    // to share one subfolder, and within a group the last byte sets the id order.
    base::Hash256 h{};
    h[0] = first;
    h[31] = last;
    return BlobId::from_hash(h);
  };
  BlobIdSet crowded, absent, sparse;
  for (std::uint8_t i = 0; i < 40; ++i)
    crowded.insert(id(0x3f, i));
  for (std::uint8_t i = 0; i < 20; ++i)
    absent.insert(id(0x80, i));
  for (std::uint8_t i = 0; i < 3; ++i)
    sparse.insert(id(0x01, i));
  auto create = [&](const BlobIdSet& ids) {
    for (const auto& b : ids) {
      fs::create_directories(store_->path(b).parent_path());
      write_file(store_->path(b), bytes_of("x"));
    }
  };
  create(crowded);
  create(sparse);
  // Something else in the subfolder is not a blob.
  write_file(store_->path(id(0x3f, 0)).parent_path() / ".tmpAbCdEf", bytes_of("x"));

  BlobIdSet all = crowded;
  all.insert(sparse.begin(), sparse.end());
  EXPECT_TRUE(store_->verify_references(all));
  EXPECT_TRUE(store_->persist(*store_->scope(all)));

  // One missing file is removed from the listed subfolder and one from the sparse one. Each is
  // reported, then recreated before the next round.
  for (const BlobId& gone : {id(0x3f, 30), id(0x01, 2)}) {
    fs::remove(store_->path(gone));
    auto r = store_->verify_references(all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("blob {} was not found", gone));
    create({gone});
  }
  // Of two missing files the first in id order is reported.
  fs::remove(store_->path(id(0x3f, 30)));
  fs::remove(store_->path(id(0x3f, 7)));
  auto first = store_->persist(*store_->scope(all));
  ASSERT_FALSE(first);
  // Both missing ids start with 0x3f. The one ending in 7 sorts before the one ending in 30, so it
  // is the one reported.
  EXPECT_EQ(first.error().message(), fmt::format("blob {} was not found", id(0x3f, 7)));

  all.insert(absent.begin(), absent.end());
  create({id(0x3f, 30), id(0x3f, 7)});
  auto r = store_->verify_references(all);
  ASSERT_FALSE(r);
  // The crowded and sparse files are back, and the 0x80 group has no subfolder at all. Its lowest
  // id is the first missing one, and it sorts after the 0x01 and 0x3f groups.
  EXPECT_EQ(r.error().message(), fmt::format("blob {} was not found", id(0x80, 0)));
}

TEST_F(BlobStoreTest, DeriveKeepsReferencedPendingBlobs) {
  auto [a, a_bytes] = blob("a");
  auto [b, b_bytes] = blob("b");
  auto [c, c_bytes] = blob("c");
  auto base = *store_->scope({a, b}, {{a, a_bytes}, {b, b_bytes}});

  // b is dropped silently, c is added, a is given again.
  auto next = base.derive({a, c}, {{c, c_bytes}, {a, a_bytes}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ids(), (BlobIdSet{a, c}));
  // The count is 2 because a's bytes, given again, are pending alongside c's. b's bytes leave with
  // b's id.
  EXPECT_EQ(next->pending().size(), 2u);
  EXPECT_TRUE(next->contains(c));
  EXPECT_FALSE(next->contains(b));
  // The derived scope stays on the same store object.
  EXPECT_EQ(&next->store(), store_.get());

  // A new blob that the new ids do not reference is refused.
  auto refused = base.derive({a}, {{c, c_bytes}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("invalid storage data: available blob {} is not referenced by the state", c));
}

TEST_F(BlobStoreTest, ReadsPendingBytesThenFilesAndRefusesOthers) {
  auto [a, a_bytes] = blob("pending");
  auto [b, b_bytes] = blob("on disk");
  ASSERT_TRUE(store_->persist(*store_->scope({b}, {{b, b_bytes}})));
  auto scope = *store_->scope({a, b}, {{a, a_bytes}});
  // Equal data pointers show that the read returns the pending bytes themselves.
  EXPECT_EQ(scope.read(a)->data(), a_bytes.data());  // shared, not copied
  EXPECT_EQ(*scope.read(b), b_bytes);
  auto [c, c_bytes] = blob("elsewhere");
  auto r = scope.read(c);
  ASSERT_FALSE(r);
  // c is neither referenced nor on disk, so the read fails with `BlobNotFound`.
  EXPECT_TRUE(r.error().is<Error::BlobNotFound>());
}

TEST_F(BlobStoreTest, LargeFilesAreMappedSmallOnesRead) {
  // The sizes are empty, one byte under 256 KiB, exactly 256 KiB, and 1 MiB. The expected result
  // is always computed against `kMapThreshold`.
  for (std::size_t size :
       {std::size_t(0), std::size_t(262143), std::size_t(262144), std::size_t(1) << 20}) {
    std::vector<std::uint8_t> content(size);
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    fs::path path = dir_ / ("blob-" + std::to_string(size));
    write_file(path, content);
    {
      auto bytes = blobs::map_or_read(path);
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), content.begin(), content.end()));
      EXPECT_EQ(mapped(path), size >= blobs::kMapThreshold) << size;
      // The mapping stays while any share of the bytes does.
      Bytes share = *bytes;
      bytes = Bytes();
      EXPECT_EQ(mapped(path), size >= blobs::kMapThreshold) << size;
    }
    // Once every share is gone at the end of the block, no mapping of the path remains.
    EXPECT_FALSE(mapped(path));
  }
}

}  // namespace
}  // namespace tovana::storage
