/*
 * Reads, writes and parses the scene's ids, and checks the dotted-name rule. EntityId and
 * RelationId share one wire form through read_uuid and write_uuid: revision kIdRevision followed
 * by the 16 raw bytes. ProducerId writes the same revision before its text, and ProjectId is read
 * as a storage document id. Each reader checks the revision before taking any id bytes. valid_name
 * scans a name once, counting the length of the current dot-separated segment.
 */
#include "scene/id.hpp"

#include "scene/components/wire.hpp"

#include <fmt/format.h>

namespace tovana::scene {
namespace {

constexpr std::uint16_t kIdRevision = 1;

base::Decoded<base::Uuid> read_uuid(base::Reader& r, std::string_view type) {
  TRY(wire::expect_revision(r, kIdRevision, type));
  base::Uuid uuid;
  uuid.bytes = TRY(r.array<16>());
  return uuid;
}

void write_uuid(base::Writer& w, const base::Uuid& uuid) {
  w.revision(kIdRevision);
  w.fixed(uuid.bytes);
}

// Segment bytes are the ASCII letters, digits, underscore and hyphen; a NUL or any byte above 127
// fails.
bool is_segment_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::optional<EntityId> EntityId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return EntityId(*uuid);
}

void EntityId::write(base::Writer& w) const {
  write_uuid(w, uuid_);
}

base::Decoded<EntityId> EntityId::read(base::Reader& r) {
  const base::Uuid uuid = TRY(read_uuid(r, "EntityId"));
  return EntityId(uuid);
}

std::optional<RelationId> RelationId::parse(std::string_view text) {
  auto uuid = base::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return RelationId(*uuid);
}

void RelationId::write(base::Writer& w) const {
  write_uuid(w, uuid_);
}

base::Decoded<RelationId> RelationId::read(base::Reader& r) {
  const base::Uuid uuid = TRY(read_uuid(r, "RelationId"));
  return RelationId(uuid);
}

base::Decoded<ProjectId> ProjectId::read(base::Reader& r) {
  const storage::DocumentId document = TRY(storage::DocumentId::read(r));
  return ProjectId(document);
}

tl::expected<ProducerId, Error> ProducerId::create(std::string_view text) {
  TRY(validate_namespaced(text, "producer"));
  return ProducerId(std::string(text));
}

void ProducerId::write(base::Writer& w) const {
  w.revision(kIdRevision);
  w.string(text_);
}

base::Decoded<ProducerId> ProducerId::read(base::Reader& r) {
  TRY(wire::expect_revision(r, kIdRevision, "ProducerId"));
  std::string text = TRY(r.string());
  return ProducerId(std::move(text));
}

// For "a.b" the segment count goes to 1, resets at the dot, reaches 1 again, and the name passes.
// ".a" and "a..b" fail at a dot that ends an empty segment, and "a." fails at the end.
bool valid_name(std::string_view text, bool require_dot) {
  if (text.empty()) return false;
  if (require_dot && text.find('.') == std::string_view::npos) return false;
  std::size_t segment = 0;  // length of the segment being scanned
  for (char c : text) {
    if (c == '.') {
      if (segment == 0) return false;
      segment = 0;
    } else if (is_segment_byte(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment != 0;
}

bool is_namespaced_name(std::string_view value) {
  // The length limit is checked first, so an over-long value is refused without scanning its
  // bytes.
  return value.size() <= 255 && valid_name(value, true);
}

Status validate_namespaced(std::string_view value, std::string_view what) {
  if (is_namespaced_name(value)) return {};
  return make_unexpected(Error::invalid(fmt::format("invalid {}: {}", what, value)));
}

}  // namespace tovana::scene
