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

constexpr std::string_view kMagic = "TVNSTATE";
constexpr std::string_view kLegacyMagic = "LMKSTATE";
constexpr std::uint32_t kVersion = 1;
constexpr std::uint16_t kStateRevision = 1;
constexpr std::uint8_t kIdRevision = 1;
constexpr std::string_view kLegacyPrefix = "dev.lumeko.";
constexpr std::string_view kPrefix = "dev.tovana.";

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
  blobs.reserve(std::min<std::uint64_t>(count, r.remaining().size() / kEncodedBlobId));
  for (std::uint64_t i = 0; i < count; ++i) {
    BlobId id = TRY(BlobId::read(r));
    blobs.push_back(id);
  }
  std::uint64_t scene_size = TRY(r.varint());
  auto rest = r.remaining();
  if (rest.size() < scene_size) return make_unexpected(base::CodecError::unexpected_eof());
  Bytes scene(file, rest.first(scene_size));
  return StoredState{document, state_revision, std::move(blobs), std::move(scene)};
}

}  // namespace

tl::expected<void, Error> validate(const StoredState& state) {
  if (state.scene.size() > kMaxSize) {
    return make_unexpected(Error::invalid_data("scene payload exceeds the maximum size"));
  }
  for (std::size_t i = 1; i < state.blobs.size(); ++i) {
    if (!(state.blobs[i - 1] < state.blobs[i])) {
      return make_unexpected(Error::invalid_data("state blob IDs are not sorted and unique"));
    }
  }
  return {};
}

tl::expected<std::vector<std::uint8_t>, Error> encode(const StoredState& state) {
  TRY(validate(state));
  std::vector<std::uint8_t> file(kHeaderSize);
  file.reserve(kHeaderSize + 40 + 34 * state.blobs.size() + 9 + state.scene.size());
  base::Writer w(std::move(file));
  w.revision(kStateRevision);
  state.document.write(w);
  state.revision.write(w);
  w.varint(state.blobs.size());
  file = w.take();
  // Each id as BlobId::write puts it, its revision and its 32 bytes, written in place: a project's
  // ten thousand ids are a good part of every save.
  constexpr std::size_t kEncodedBlobId = 33;
  std::size_t at = file.size();
  file.resize(at + kEncodedBlobId * state.blobs.size());
  for (const auto& id : state.blobs) {
    file[at] = kIdRevision;
    std::memcpy(file.data() + at + 1, id.bytes().data(), id.bytes().size());
    at += kEncodedBlobId;
  }
  w = base::Writer(std::move(file));
  w.byte_string(state.scene.span());
  file = w.take();

  std::uint64_t length = file.size() - kHeaderSize;
  if (length > kMaxSize) {
    return make_unexpected(Error::invalid_data("state exceeds the maximum encoded size"));
  }
  auto payload = std::span<const std::uint8_t>(file).subspan(kHeaderSize);
  base::Hash256 hash = base::blake3(payload);
  std::memcpy(file.data(), kMagic.data(), 8);
  write_le<std::uint32_t>(file.data() + 8, kVersion);
  write_le<std::uint64_t>(file.data() + 12, length);
  std::memcpy(file.data() + 20, hash.data(), hash.size());
  return file;
}

tl::expected<void, Error> save(const fs::path& folder, Slot slot, const StoredState& state) {
  auto file = TRY(encode(state));
  return durability::publish(folder / slot_file_name(slot), file);
}

tl::expected<std::optional<StoredState>, Error> load(const fs::path& folder, Slot slot) {
  fs::path path = folder / slot_file_name(slot);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    return make_unexpected(Error::io_errno(errno));
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(Error::io_errno(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kHeaderSize> header;
  if (size < kHeaderSize) return make_unexpected(Error::NotProject{});
  bool whole_header = TRY(read_at(fd.get(), header, 0));
  if (!whole_header) return make_unexpected(Error::NotProject{});
  std::string_view magic(reinterpret_cast<const char*>(header.data()), 8);
  bool legacy = magic == kLegacyMagic;
  if (!legacy && magic != kMagic) return make_unexpected(Error::NotProject{});
  std::uint32_t version = read_le<std::uint32_t>(header.data() + 8);
  if (version != kVersion) return make_unexpected(Error::UnsupportedFormat{version});
  std::uint64_t length = read_le<std::uint64_t>(header.data() + 12);
  if (length > kMaxSize || size != kHeaderSize + length) return make_unexpected(invalid_length());

  auto file = std::make_shared<std::vector<std::uint8_t>>(kHeaderSize + length);
  std::copy(header.begin(), header.end(), file->begin());
  auto payload = std::span<std::uint8_t>(*file).subspan(kHeaderSize);
  // The file may have changed since fstat; a short read is a length fault all the same.
  bool whole_payload = TRY(read_at(fd.get(), payload, kHeaderSize));
  if (!whole_payload) return make_unexpected(invalid_length());
  std::uint8_t extra;
  auto extra_at = static_cast<off_t>(kHeaderSize + length);
  bool longer = TRY(read_at(fd.get(), std::span(&extra, 1), extra_at));
  if (longer) return make_unexpected(invalid_length());

  base::Hash256 hash = base::blake3(payload);
  if (!std::equal(hash.begin(), hash.end(), header.begin() + 20)) {
    return make_unexpected(Error::invalid_data("state checksum mismatch"));
  }
  StoredState state = TRY(decode(file));
  if (legacy) {
    // The scene bytes are a view into `file`, which nobody else holds yet.
    auto offset = static_cast<std::size_t>(state.scene.data() - file->data());
    rename_legacy_kinds(std::span<std::uint8_t>(*file).subspan(offset, state.scene.size()));
  }
  TRY(validate(state));
  return state;
}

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
