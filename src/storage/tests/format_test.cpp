/*
 * Exercises the slot file: a 52-byte header (magic, version, payload length, payload hash)
 * followed by a payload holding a record revision, the document id, the state revision, the blob
 * ids and the scene. The helpers build such files by hand, field by field. That lets tests compare
 * encode's output byte for byte and hand load headers or payloads that break its rules. Refusals
 * are mostly checked by their error text, and the in-place writer is checked against encode.
 */
#include "storage/format.hpp"

#include "base/blake3.hpp"
#include "storage/tests/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace tovana::storage {
namespace {
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Its UUID bytes are 1 through 16, so they appear in order inside encoded payloads.
DocumentId counting_document() {
  base::Uuid uuid;
  for (int i = 0; i < 16; ++i)
    uuid.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return DocumentId::from_uuid(uuid);
}

// A hash that is zero but for its first byte, so that byte alone fixes the order among these ids.
BlobId blob(std::uint8_t first) {
  base::Hash256 h{};
  h[0] = first;
  return BlobId::from_hash(h);
}

// A slot file with the given payload and header fields, written by hand.
std::vector<std::uint8_t> slot_file(std::span<const std::uint8_t> payload,
                                    std::string_view magic = "TVNSTATE", std::uint32_t version = 1,
                                    std::optional<std::uint64_t> length = std::nullopt) {
  // Offsets as filled below: magic at 0..7, version as 4 little-endian bytes at 8, payload length
  // as 8 little-endian bytes at 12, blake3 of the payload at 20..51. A length override lets the
  // header disagree with the payload.
  std::vector<std::uint8_t> file(52);
  std::memcpy(file.data(), magic.data(), 8);
  for (int i = 0; i < 4; ++i)
    file[8 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  std::uint64_t l = length.value_or(payload.size());
  for (int i = 0; i < 8; ++i)
    file[12 + i] = static_cast<std::uint8_t>(l >> (8 * i));
  auto hash = base::blake3(payload);
  std::copy(hash.begin(), hash.end(), file.begin() + 20);
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

// The payload of a state, written by hand so that it may break the rules save enforces.
std::vector<std::uint8_t> payload(std::uint16_t record_revision, const std::vector<BlobId>& blobs,
                                  std::span<const std::uint8_t> scene) {
  // Fields in the order load decodes them. The state revision is always 7, so only a state at
  // Revision(7) encodes to this payload.
  base::Writer w;
  w.revision(record_revision);
  counting_document().write(w);
  Revision(7).write(w);
  w.varint(blobs.size());
  for (const auto& b : blobs)
    b.write(w);
  w.byte_string(scene);
  return w.take();
}

// A success gives "loaded", even when no file was there; a failure gives the error's message.
std::string load_error(const fs::path& folder) {
  auto r = format::load(folder, Slot::kA);
  return r ? "loaded" : r.error().message();
}

TEST(SlotFile, EmptyStateIsA74ByteFile) {
  StoredState state{counting_document(), Revision(5), {}, Bytes()};
  auto file = format::encode(state);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 74u);
  // 22 payload bytes: record revision 1, DocumentId's revision 1 and its 16 bytes, Revision's
  // revision 1 and value 5, a zero blob count and a zero scene length. 52 + 22 makes 74.
  std::vector<std::uint8_t> expected_payload{1, 1};
  for (int i = 1; i <= 16; ++i)
    expected_payload.push_back(static_cast<std::uint8_t>(i));
  for (std::uint8_t b : {1, 5, 0, 0})
    expected_payload.push_back(b);
  EXPECT_EQ(std::vector<std::uint8_t>(file->begin() + 52, file->end()), expected_payload);
  // Magic, version 1 and length 22 in little-endian. The 32 hash bytes after them are checked
  // through the slot_file comparison below.
  std::vector<std::uint8_t> head{'T', 'V', 'N', 'S', 'T', 'A', 'T', 'E', 1, 0,
                                 0,   0,   22,  0,   0,   0,   0,   0,   0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(file->begin(), file->begin() + 20), head);
  EXPECT_EQ(*file, slot_file(expected_payload));
}

TEST(SlotFile, RoundTripsAndAMissingFileIsNoState) {
  TempDir dir;
  // A slot file that is not there is a success holding no state, not an error.
  auto missing = format::load(dir.path(), Slot::kB);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  StoredState state{
      counting_document(), Revision(300), {blob(1), blob(2)}, Bytes(bytes_of("scene checkpoint"))};
  ASSERT_TRUE(format::save(dir.path(), Slot::kB, state));
  EXPECT_TRUE(fs::exists(dir / "state-b.tvn"));
  auto loaded = format::load(dir.path(), Slot::kB);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->document, state.document);
  EXPECT_EQ((*loaded)->revision, Revision(300));
  EXPECT_EQ((*loaded)->blobs, state.blobs);
  EXPECT_EQ((*loaded)->scene, state.scene);
  // Byte for byte the records' own encoding.
  StoredState seventh{counting_document(), Revision(7), {blob(1), blob(2)}, state.scene};
  // Built at Revision(7) because payload() always writes that revision.
  EXPECT_EQ(*format::encode(seventh), slot_file(payload(1, seventh.blobs, seventh.scene)));
}

TEST(SlotFile, EveryFlippedPayloadByteIsAChecksumMismatch) {
  TempDir dir;
  StoredState state{counting_document(), Revision(9), {blob(3)}, Bytes(bytes_of("abc"))};
  auto file = *format::encode(state);
  // Only payload bytes are flipped, so the header's length still matches. Even a flipped record
  // revision byte is reported as a checksum mismatch rather than a decoding error, which shows the
  // hash is checked before decoding.
  for (std::size_t i = 52; i < file.size(); ++i) {
    auto damaged = file;
    damaged[i] ^= 0x01;
    write_file(dir / "state-a.tvn", damaged);
    EXPECT_EQ(load_error(dir.path()), "invalid storage data: state checksum mismatch") << i;
  }
}

TEST(SlotFile, RefusesBrokenHeaders) {
  // longer and shorter keep a header naming the true payload length, so only the file size
  // disagrees with it.
  auto good = payload(1, {}, {});
  auto longer = slot_file(good);
  longer.push_back(0);
  auto shorter = slot_file(good);
  shorter.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string error;
  };
  // 51 bytes is one short of a header, and 536870913 is 2^29 + 1. The last three cases have intact
  // headers, so their failure comes from decoding or from the blob order check.
  std::vector<Case> cases{
      {"51 bytes", std::vector<std::uint8_t>(51, 0), "not a Tovana project"},
      {"wrong magic", slot_file(good, "TVNSTATF"), "not a Tovana project"},
      {"version 2", slot_file(good, "TVNSTATE", 2), "unsupported Tovana project format 2"},
      {"one byte longer", longer, "invalid storage data: state length is invalid"},
      {"one byte shorter", shorter, "invalid storage data: state length is invalid"},
      {"length over the maximum", slot_file(good, "TVNSTATE", 1, 536870913),
       "invalid storage data: state length is invalid"},
      {"record revision 2", slot_file(payload(2, {}, {})),
       "A deserialization error occured: Invalid revision `2` for type `StoredState`"},
      {"repeated blob", slot_file(payload(1, {blob(4), blob(4)}, {})),
       "invalid storage data: state blob IDs are not sorted and unique"},
      {"unsorted blobs", slot_file(payload(1, {blob(5), blob(4)}, {})),
       "invalid storage data: state blob IDs are not sorted and unique"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "state-a.tvn", c.file);
    EXPECT_EQ(load_error(dir.path()), c.error) << c.name;
  }
}

TEST(SlotFile, TheSizeIsCheckedBeforeThePayloadIsRead) {
  // A header that promises 22 bytes on a 4 GiB (sparse) file: refused without reading it.
  TempDir dir;
  write_file(dir / "state-a.tvn", slot_file(payload(1, {}, {})));
  int fd = ::open((dir / "state-a.tvn").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Grows the file to 4 GiB without writing data. The header still promises 22 bytes, so 52 + 22
  // no longer matches the file size.
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 32), 0);
  ::close(fd);
  EXPECT_EQ(load_error(dir.path()), "invalid storage data: state length is invalid");
}

// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
  // VmSize is given in KiB, hence the shift by 10. If the line is absent, the result is 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib << 10;
}

TEST(SlotFile, AHugeBlobCountSetsNoStorageAsideBeyondWhatThePayloadHolds) {
  // 40 million blob ids promised, 40 million bytes following: every id could start there, but
  // they cannot all fit. Reading must not set aside room for 40 million ids (1.28 GB) first.
  constexpr std::uint32_t kCount = 40'000'000;
  // The count is followed by kCount zero bytes, so the first id read starts with revision byte 0
  // and is refused.
  base::Writer w;
  w.revision(1);
  counting_document().write(w);
  Revision(7).write(w);
  w.varint(kCount);
  auto body = w.take();
  body.resize(body.size() + kCount, 0);
  TempDir dir;
  write_file(dir / "state-a.tvn", slot_file(body));

  // The address-space limit is set in a forked child so it never binds the test runner. _exit
  // leaves without running the destructors or exit handlers inherited from the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the file and its copy in memory, not for the ids it promises.
    rlim_t limit = mapped_bytes() + (256u << 20);
    rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    try {
      // Exit code 0 means refused with the expected message, 1 any other result, and 2 an
      // allocation that failed under the limit.
      auto r = format::load(dir.path(), Slot::kA);
      ::_exit(!r && r.error().message() ==
                          "A deserialization error occured: Invalid revision `0` for type `BlobId`"
                  ? 0
                  : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "reading ran out of memory";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A payload cut short anywhere, behind a header that matches it, is refused as a decoding error;
// under the sanitizer run the leak checker sees that nothing decoded before the cut is lost.
TEST(SlotFile, APayloadCutAtAnyLengthIsRefused) {
  auto whole = payload(1, {blob(1), blob(2), blob(3)}, bytes_of("scene bytes"));
  TempDir dir;
  // Every prefix of the payload, from empty to one byte short, gets a header built from that
  // prefix. Length and hash then agree, so only decoding can fail.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    write_file(dir / "state-a.tvn", slot_file(std::span(whole).first(length)));
    auto r = format::load(dir.path(), Slot::kA);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Codec>()) << r.error().message();
  }
  write_file(dir / "state-a.tvn", slot_file(whole));
  EXPECT_EQ(load_error(dir.path()), "loaded");
}

TEST(SlotFile, SaveRefusesUnsortedOrRepeatedBlobs) {
  TempDir dir;
  for (auto blobs :
       {std::vector<BlobId>{blob(1), blob(1)}, std::vector<BlobId>{blob(2), blob(1)}}) {
    // Blob order is checked before anything is written, so neither refusal leaves a slot file
    // behind.
    auto r = format::save(dir.path(), Slot::kA, {counting_document(), Revision(1), blobs, Bytes()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid storage data: state blob IDs are not sorted and unique");
  }
  EXPECT_FALSE(fs::exists(dir / "state-a.tvn"));
}

// A slot file whose scene its maker writes in place is encode's file, header and payload, with
// or without blob ids and scene bytes; its scene is a view into it.
TEST(SlotFile, AWrittenInPlaceImageIsTheEncodedFile) {
  // A 300,000-byte scene whose byte pattern shifts every 1000 bytes, so a misplaced copy would
  // show.
  std::vector<std::uint8_t> large(300'000);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  for (const auto& [blobs, scene] :
       {std::pair{std::vector<BlobId>{}, std::vector<std::uint8_t>{}},
        std::pair{std::vector<BlobId>{blob(1), blob(2), blob(9)}, bytes_of("scene")},
        std::pair{std::vector<BlobId>(1, blob(3)), large}}) {
    // start reserves the whole file for the given scene size. The test fills the scene span, and
    // finish() hands over the image.
    auto writer = format::SlotWriter::start(counting_document(), Revision(300), blobs,
                                            scene.size());
    ASSERT_TRUE(writer) << writer.error().message();
    std::copy(scene.begin(), scene.end(), writer->scene().begin());
    const format::SlotImage image = std::move(*writer).finish();

    const StoredState state(counting_document(), Revision(300), blobs, Bytes(scene));
    const std::vector<std::uint8_t> encoded = format::encode(state).value();
    // Header and payload joined must equal encode of a state with the same fields, for each of the
    // three blob and scene shapes.
    const auto header = image.header();
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), image.payload().begin(), image.payload().end());
    EXPECT_EQ(file, encoded) << scene.size() << " scene bytes";
    EXPECT_TRUE(std::equal(image.scene().begin(), image.scene().end(), scene.begin(), scene.end()));
    // The scene is the payload's tail, ending exactly where the payload ends.
    EXPECT_EQ(image.scene().data() + image.scene().size(),
              image.payload().data() + image.payload().size());

    // It stands only for a state whose scene is its own and whose other fields it was made of.
    EXPECT_FALSE(image.holds(state));
    // Only a state whose scene is the image's own span, with the same document, revision and
    // blobs, is held. Equal bytes in another buffer are not enough.
    const StoredState own(counting_document(), Revision(300), blobs, image.scene());
    EXPECT_TRUE(image.holds(own));
    EXPECT_FALSE(image.holds(StoredState(counting_document(), Revision(301), blobs, image.scene())));
    EXPECT_FALSE(image.holds(StoredState(DocumentId::create(), Revision(300), blobs, image.scene())));
    EXPECT_FALSE(image.holds(StoredState(counting_document(), Revision(300),
                                         std::vector<BlobId>{blob(4)}, image.scene())));
  }
}

TEST(SlotFile, AnImageIsRefusedLikeASaveBeforeRoomIsSetAside) {
  auto unsorted =
      format::SlotWriter::start(counting_document(), Revision(1), {blob(2), blob(1)}, 10);
  ASSERT_FALSE(unsorted);
  EXPECT_EQ(unsorted.error().message(),
            "invalid storage data: state blob IDs are not sorted and unique");
  // A scene past the maximum would need 512 MiB of room: refused on its size alone.
  auto huge = format::SlotWriter::start(counting_document(), Revision(1), {},
                                        static_cast<std::size_t>(format::kMaxSize) + 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "invalid storage data: scene payload exceeds the maximum size");
}

TEST(SlotFile, LegacyFilesReadUnderTheCurrentPrefix) {
  TempDir dir;
  // A scene behind the legacy magic. The legacy prefix followed by a dot is rewritten, and the one
  // directly followed by other letters is left alone.
  auto scene = bytes_of(
      "\x0f"
      "dev.lumeko.page"
      "\x09"
      "dev.lumekodev.lumeko.");
  write_file(dir / "state-a.tvn", slot_file(payload(1, {}, scene), "LMKSTATE"));
  auto loaded = format::load(dir.path(), Slot::kA);
  ASSERT_TRUE(loaded && *loaded);
  // Both prefixes have six letters, so the rewrite keeps every string's byte count.
  EXPECT_EQ((*loaded)->scene, Bytes(bytes_of("\x0f"
                                             "dev.tovana.page"
                                             "\x09"
                                             "dev.lumekodev.tovana.")));

  // Saving writes the current magic.
  ASSERT_TRUE(format::save(dir.path(), Slot::kA, **loaded));
  auto file = read_file(dir / "state-a.tvn");
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "TVNSTATE");
}

TEST(SlotFile, RenameLegacyKindsDoesNotOverlap) {
  // Two adjacent matches are each rewritten once, and the trailing prefix with no dot after it
  // stays.
  auto scene = bytes_of("dev.lumeko.dev.lumeko.x dev.lumeko");
  format::rename_legacy_kinds(scene);
  EXPECT_EQ(scene, bytes_of("dev.tovana.dev.tovana.x dev.lumeko"));
}

}  // namespace
}  // namespace tovana::storage
