// Blob reads through a snapshot: the scope decides what may be read, bytes held in memory are
// handed out without touching a file, and files are read or mapped by their size.

#include "fixture.hpp"

#include "runtime/runtime.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovana::scene {
namespace {

using namespace testing;

// Adds two helpers to the fixture's real store: one writes a blob file straight to disk without
// going through any scope, and one blocks on a snapshot's asynchronous blob read with a runtime
// owned by the test.
class BlobReadTest : public SnapshotFixture {
 protected:
  // Writes `bytes` as a blob file of the store and returns its id.
  storage::BlobId write_blob(const std::vector<std::uint8_t>& bytes) {
    // The id comes from the content, so the file lands at the path the store gives for those
    // bytes, and a read of that id through a scope that lists it finds this file.
    const storage::BlobId id = storage::BlobId::for_bytes(bytes);
    const std::filesystem::path path = store_->path(id);
    // The store path has a parent folder that may not exist yet, so it is created before the file
    // is opened.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return id;
  }

  Result<storage::Bytes> read(const Snapshot& s, const storage::BlobId& id) {
    return rt_.block_on(s.read_blob(id));
  }

  runtime::Runtime rt_{runtime::RuntimeOptions::small()};
};

// Whether the process maps the file at `path`.
bool is_mapped(const std::filesystem::path& path) {
  // Linux lists every mapping of the process in /proc/self/maps with its file path, so a substring
  // match on the path tells whether some mapping of that file is live.
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  return text.find(path.string()) != std::string::npos;
}

// Deterministic bytes that change with position, truncated to 8 bits, so a read-back from the
// wrong offset would not compare equal.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// The file exists, but the snapshot's scope is empty; the read is refused because the scope
// decides what may be read, not the folder.
TEST_F(BlobReadTest, ABlobOutsideTheScopeIsNotFoundEvenWithItsFileOnDisk) {
  const storage::BlobId on_disk = write_blob({1, 2, 3});
  const Snapshot s = snapshot(State::empty(project_id()));
  EXPECT_EQ(text_of(read(s, on_disk)), "blob " + on_disk.to_string() + " was not found");
}

TEST_F(BlobReadTest, BytesHeldInMemoryAreSharedWithoutAFile) {
  const std::vector<std::uint8_t> content{9, 8, 7};
  const storage::BlobId id = storage::BlobId::for_bytes(content);
  const storage::Bytes held = storage::Bytes::copy_of(content);
  const Snapshot s = snapshot(State::empty(project_id()), {id}, {{id, held}});
  // No file exists, so a successful read can only have come from the pending bytes.
  ASSERT_FALSE(std::filesystem::exists(store_->path(id)));

  auto bytes = read(s, id);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Equal data pointers show the read hands out the held buffer itself rather than a copy.
  EXPECT_EQ(bytes->data(), held.data());
}

TEST_F(BlobReadTest, FilesAreReadOrMappedByTheirSize) {
  // Zero covers an empty file; the expected result is computed from kMapThreshold, so each size is
  // checked on whichever side of it it lies.
  for (std::size_t size : {std::size_t{0}, std::size_t{262143}, std::size_t{262144}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> content = pattern(size);
    const storage::BlobId id = write_blob(content);
    const std::filesystem::path path = store_->path(id);
    // Declared outside the block so the bytes are still held after the snapshot is destroyed.
    storage::Bytes bytes;
    {
      const Snapshot s = snapshot(State::empty(project_id()), {id});
      auto read_back = read(s, id);
      ASSERT_TRUE(read_back.has_value()) << read_back.error().message();
      bytes = *std::move(read_back);
    }
    // The bytes outlive the snapshot they came from.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin(), content.end()));
    EXPECT_EQ(is_mapped(path), size >= storage::blobs::kMapThreshold);
    // Dropping the only Bytes must release the mapping; the mapping's lifetime follows the bytes,
    // not the snapshot.
    bytes = storage::Bytes();
    EXPECT_FALSE(is_mapped(path));
  }
}

TEST_F(BlobReadTest, AnUnreadableFileGivesTheInputOutputError) {
  const std::vector<std::uint8_t> content{4, 5, 6};
  const storage::BlobId id = storage::BlobId::for_bytes(content);
  // The id is in scope but write_blob was never called, so there is no file and the read fails in
  // storage.
  const Snapshot s = snapshot(State::empty(project_id()), {id});
  auto missing = read(s, id);
  ASSERT_FALSE(missing.has_value());
  // The storage failure reaches the caller wrapped: an Error::Storage whose inner error is
  // storage::Error::Io.
  ASSERT_TRUE(missing.error().is<Error::Storage>());
  EXPECT_TRUE(missing.error().get<Error::Storage>()->error.is<storage::Error::Io>());
}

}  // namespace
}  // namespace tovana::scene
