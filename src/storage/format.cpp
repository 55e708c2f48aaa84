/*
 * Encodes, decodes and stores project state files. Each file is a header (magic, version, payload
 * length and a BLAKE3 hash of the payload) followed by the payload: revision, document, state
 * revision, sorted blob ids and the length-prefixed scene bytes. encode builds a whole file in
 * memory and save publishes it through durability::publish. SlotWriter builds the payload head up
 * front so the scene can be written straight into the final buffer, and SlotImage keeps that
 * buffer and produces the header. load checks size, magic, version, length and hash before
 * decoding, and rewrites legacy kind prefixes in place.
 */
#include "storage/format.hpp"

#include "base/blake3.hpp"
#include "storage/durability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tovana::storage {
namespace fs = std::filesystem;

const char* slot_file_name(Slot slot) {
  return slot == Slot::kA ? "state-a.tvn" : "state-b.tvn";
}

namespace format {
namespace {

// load accepts either magic, but write_header always writes kMagic, so a legacy file becomes
// current the next time its slot is saved.
constexpr std::string_view kMagic = "TVNSTATE";
constexpr std::string_view kLegacyMagic = "LMKSTATE";
constexpr std::uint32_t kVersion = 1;
constexpr std::uint16_t kStateRevision = 1;
constexpr std::uint8_t kIdRevision = 1;
// Both prefixes are 11 bytes long, so rename_legacy_kinds can overwrite one with the other in
// place without shifting the scene.
constexpr std::string_view kLegacyPrefix = "dev.lumeko.";
constexpr std::string_view kPrefix = "dev.tovana.";

// Little-endian: byte i is shifted by 8*i, so bytes 01 02 00 00 read as 0x0201 = 513.
template <class T>
T read_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <class T>
void write_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Error invalid_length() {
  return Error::invalid_data("state length is invalid");
}

// Reads exactly out.size() bytes from `offset`; false when the file ends first.
tl::expected<bool, Error> read_at(int fd, std::span<std::uint8_t> out, off_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(Error::io_errno(errno));
    }
    if (n == 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Closes the descriptor on every return path of load.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The payload is kept whole in `file` (header included) so that the scene bytes can share it.
tl::expected<StoredState, Error> decode(const std::shared_ptr<std::vector<std::uint8_t>>& file) {
  // Decoding starts after the header, which load has already checked.
  base::Reader r(std::span<const std::uint8_t>(*file).subspan(kHeaderSize));
  std::uint16_t revision = TRY(r.revision());
  if (revision != kStateRevision) {
    return make_unexpected(base::CodecError::invalid_revision(revision, "StoredState"));
  }
  DocumentId document = TRY(DocumentId::read(r));
  Revision state_revision = TRY(Revision::read(r));
  std::uint64_t count = TRY(r.count());
  // The count is only known not to exceed the bytes left; each id takes 33 of them, so room is
  // set aside for no more ids than can actually follow.
  constexpr std::size_t kEncodedBlobId = 33;
  std::vector<BlobId> blobs;
  // Caps the reservation, so a huge count in a short file fails on read rather than on allocation.
  blobs.reserve(std::min<std::uint64_t>(count, r.remaining().size() / kEncodedBlobId));
  for (std::uint64_t i = 0; i < count; ++i) {
    BlobId id = TRY(BlobId::read(r));
    blobs.push_back(id);
  }
  std::uint64_t scene_size = TRY(r.varint());
  auto rest = r.remaining();
  // A scene length larger than the bytes left is reported as truncation.
  if (rest.size() < scene_size) return make_unexpected(base::CodecError::unexpected_eof());
  // The scene shares ownership of file instead of copying its bytes.
  Bytes scene(file, rest.first(scene_size));
  return StoredState{document, state_revision, std::move(blobs), std::move(scene)};
}

}  // namespace

namespace {
tl::expected<void, Error> check_blob_order(const std::vector<BlobId>& blobs);
}  // namespace

tl::expected<void, Error> validate(const StoredState& state) {
  if (state.scene.size() > kMaxSize) {
    return make_unexpected(Error::invalid_data("scene payload exceeds the maximum size"));
  }
  return check_blob_order(state.blobs);
}

namespace {

// Strict < rejects both disorder and duplicates: [x, x] fails just as [y, x] does for x < y.
tl::expected<void, Error> check_blob_order(const std::vector<BlobId>& blobs) {
  for (std::size_t i = 1; i < blobs.size(); ++i) {
    if (!(blobs[i - 1] < blobs[i])) {
      return make_unexpected(Error::invalid_data("state blob IDs are not sorted and unique"));
    }
  }
  return {};
}

// The file up to the scene's own bytes: room for the header, then the payload's revision,
// document, revision, blob ids and the scene's length. `extra` more bytes are reserved.
std::vector<std::uint8_t> head_of(const DocumentId& document, Revision revision,
                                  const std::vector<BlobId>& blobs, std::size_t scene_size,
                                  std::size_t extra) {
  // The first kHeaderSize bytes are placeholders that write_header fills later. extra lets encode
  // append the scene without reallocating.
  std::vector<std::uint8_t> file(kHeaderSize);
  file.reserve(kHeaderSize + 40 + 34 * blobs.size() + 9 + extra);
  base::Writer w(std::move(file));
  w.revision(kStateRevision);
  document.write(w);
  revision.write(w);
  w.varint(blobs.size());
  // The buffer is taken back from the Writer so the ids can be stored directly, and a new Writer
  // then appends the scene length after them.
  file = w.take();
  // Each id as BlobId::write puts it, its revision and its 32 bytes, written in place: a project's
  // ten thousand ids are a good part of every save.
  constexpr std::size_t kEncodedBlobId = 33;
  std::size_t at = file.size();
  file.resize(at + kEncodedBlobId * blobs.size());
  for (const auto& id : blobs) {
    file[at] = kIdRevision;
    std::memcpy(file.data() + at + 1, id.bytes().data(), id.bytes().size());
    at += kEncodedBlobId;
  }
  w = base::Writer(std::move(file));
  w.varint(scene_size);
  return w.take();
}

tl::expected<std::uint64_t, Error> payload_length(std::size_t file_size) {
  // Callers pass a buffer that starts with kHeaderSize bytes, so the subtraction does not wrap.
  std::uint64_t length = file_size - kHeaderSize;
  if (length > kMaxSize) {
    return make_unexpected(Error::invalid_data("state exceeds the maximum encoded size"));
  }
  return length;
}

// Layout: magic at 0..7, version at 8..11, payload length at 12..19, hash from 20.
void write_header(std::uint8_t* file, std::uint64_t length, const base::Hash256& hash) {
  std::memcpy(file, kMagic.data(), 8);
  write_le<std::uint32_t>(file + 8, kVersion);
  write_le<std::uint64_t>(file + 12, length);
  std::memcpy(file + 20, hash.data(), hash.size());
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, Error> encode(const StoredState& state) {
  TRY(validate(state));
  // head_of reserved scene.size() extra bytes, so the insert below fits without reallocating.
  std::vector<std::uint8_t> file =
      head_of(state.document, state.revision, state.blobs, state.scene.size(), state.scene.size());
  file.insert(file.end(), state.scene.begin(), state.scene.end());
  const std::uint64_t length = TRY(payload_length(file.size()));
  auto payload = std::span<const std::uint8_t>(file).subspan(kHeaderSize);
  // The hash is taken last, over the finished payload.
  write_header(file.data(), length, base::blake3(payload));
  return file;
}

SlotImage::SlotImage(std::shared_ptr<std::uint8_t[]> file, std::size_t size,
                     std::size_t scene_at, std::size_t scene_size, DocumentId document,
                     Revision revision, std::vector<BlobId> blobs)
    : file_(std::move(file)),
      size_(size),
      scene_(std::shared_ptr<const void>(file_, file_.get()),
             std::span<const std::uint8_t>(file_.get() + scene_at, scene_size)),
      document_(std::move(document)),
      revision_(revision),
      blobs_(std::move(blobs)) {}

bool SlotImage::holds(const StoredState& state) const {
  // Compares the scene by address and size, not content, so only a state whose scene views this
  // image's own buffer matches.
  return state.scene.data() == scene_.data() && state.scene.size() == scene_.size() &&
         state.document == document_ && state.revision == revision_ && state.blobs == blobs_;
}

tl::expected<SlotWriter, Error> SlotWriter::start(const DocumentId& document, Revision revision,
                                                  std::vector<BlobId> blobs,
                                                  std::size_t scene_size) {
  // Same checks as encode, made before the buffer for the whole file is allocated.
  if (scene_size > kMaxSize) {
    return make_unexpected(Error::invalid_data("scene payload exceeds the maximum size"));
  }
  TRY(check_blob_order(blobs));
  const std::vector<std::uint8_t> head = head_of(document, revision, blobs, scene_size, 0);
  const std::size_t size = head.size() + scene_size;
  TRY(payload_length(size));
  // Not zeroed: the scene's writer fills every byte.
  std::shared_ptr<std::uint8_t[]> file(new std::uint8_t[size]);
  std::memcpy(file.get(), head.data(), head.size());
  return SlotWriter(std::move(file), size, head.size(), scene_size, document, revision,
                    std::move(blobs));
}

// Callable only on an rvalue; it moves the buffer and fields into the image and leaves the writer
// empty.
SlotImage SlotWriter::finish() && {
  return SlotImage(std::move(file_), size_, scene_at_, scene_size_, std::move(document_),
                   revision_, std::move(blobs_));
}

std::array<std::uint8_t, kHeaderSize> SlotImage::header() const {
  // Hashes the payload on each call; the overload below takes a hash the caller already has.
  return header(base::blake3(payload()));
}

std::array<std::uint8_t, kHeaderSize> SlotImage::header(const base::Hash256& payload_hash) const {
  std::array<std::uint8_t, kHeaderSize> header;
  write_header(header.data(), size_ - kHeaderSize, payload_hash);
  return header;
}

tl::expected<void, Error> save(const fs::path& folder, Slot slot, const StoredState& state) {
  auto file = TRY(encode(state));
  return durability::publish(folder / slot_file_name(slot), file);
}

tl::expected<std::optional<StoredState>, Error> load(const fs::path& folder, Slot slot) {
  fs::path path = folder / slot_file_name(slot);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // A missing file means an empty slot, not an error.
    if (errno == ENOENT) return std::nullopt;
    return make_unexpected(Error::io_errno(errno));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(Error::io_errno(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kHeaderSize> header;
  // A file too short to hold a header is not treated as a project file.
  if (size < kHeaderSize) return make_unexpected(Error::NotProject{});
  bool whole_header = TRY(read_at(fd.get(), header, 0));
  if (!whole_header) return make_unexpected(Error::NotProject{});
  std::string_view magic(reinterpret_cast<const char*>(header.data()), 8);
  bool legacy = magic == kLegacyMagic;
  if (!legacy && magic != kMagic) return make_unexpected(Error::NotProject{});
  std::uint32_t version = read_le<std::uint32_t>(header.data() + 8);
  if (version != kVersion) return make_unexpected(Error::UnsupportedFormat{version});
  std::uint64_t length = read_le<std::uint64_t>(header.data() + 12);
  // length is checked against kMaxSize first, so kHeaderSize + length cannot overflow. It must
  // then match the file size exactly.
  if (length > kMaxSize || size != kHeaderSize + length) return make_unexpected(invalid_length());

  auto file = std::make_shared<std::vector<std::uint8_t>>(kHeaderSize + length);
  std::copy(header.begin(), header.end(), file->begin());
  auto payload = std::span<std::uint8_t>(*file).subspan(kHeaderSize);
  // The file may have changed since fstat; a short read is a length fault all the same.
  bool whole_payload = TRY(read_at(fd.get(), payload, kHeaderSize));
  if (!whole_payload) return make_unexpected(invalid_length());
  std::uint8_t extra;
  auto extra_at = static_cast<off_t>(kHeaderSize + length);
  // A successful one-byte read past the expected end means the file grew after fstat.
  bool longer = TRY(read_at(fd.get(), std::span(&extra, 1), extra_at));
  if (longer) return make_unexpected(invalid_length());

  // The checksum is verified before decoding, so decode only ever parses bytes that match their
  // hash.
  base::Hash256 hash = base::blake3(payload);
  if (!std::equal(hash.begin(), hash.end(), header.begin() + 20)) {
    return make_unexpected(Error::invalid_data("state checksum mismatch"));
  }
  StoredState state = TRY(decode(file));
  if (legacy) {
    // The scene bytes are a view into `file`, which nobody else holds yet.
    auto offset = static_cast<std::size_t>(state.scene.data() - file->data());
    // The rewrite happens after the hash check, so it cannot affect that check.
    rename_legacy_kinds(std::span<std::uint8_t>(*file).subspan(offset, state.scene.size()));
  }
  TRY(validate(state));
  return state;
}

// Replaces every occurrence and resumes searching right after each replacement, so replaced bytes
// are never scanned again.
void rename_legacy_kinds(std::span<std::uint8_t> scene) {
  auto* begin = scene.data();
  auto* end = begin + scene.size();
  auto* pos = begin;
  while (true) {
    pos = std::search(pos, end, kLegacyPrefix.begin(), kLegacyPrefix.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (pos == end) break;
    std::memcpy(pos, kPrefix.data(), kPrefix.size());
    pos += kPrefix.size();
  }
}

}  // namespace format
}  // namespace tovana::storage
